// Arbitrary bytes opened as a data file (capture or frame file), every frame
// it lists fetched, as a user's Data Load would.
//
// Checks beyond "no crash": every fetched frame is sound (image sizes agree
// with its grid and echoes, points either absent or one per cell, packet
// counts that fit), a frame
// that cannot be fetched is counted as broken, and the fetched frames written
// as a frame file read back as the very same frames.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "LidarZQ.h"
#include "zq_data_file.h"
#include "zq_file_convert.h"

namespace {

using NAVRIX::LidarZQ;

// An in-memory file reachable by a path.
struct MemFile {
    int fd = -1;
    std::string path;
    explicit MemFile(const char* name) {
        fd = memfd_create(name, MFD_CLOEXEC);
        if (fd < 0) std::abort();
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    ~MemFile() { ::close(fd); }
    void write(const uint8_t* data, std::size_t size) {
        if (ftruncate(fd, 0) != 0) std::abort();
        std::size_t done = 0;
        while (done < size) {
            ssize_t w = pwrite(fd, data + done, size - done, off_t(done));
            if (w <= 0) std::abort();
            done += std::size_t(w);
        }
    }
};

void check_whole(const LidarZQ::scene_t& s) {
    const std::size_t cells = std::size_t(s.rows) * s.cols;
    const std::size_t ambient = std::size_t(s.rows) * (s.cols == 192 ? 576 : s.cols);
    if (s.rows == 0 || s.cols == 0 || s.echo_count < 1 || s.echo_count > 2) std::abort();
    if (!s.ambient_image.empty() && s.ambient_image.size() != ambient) std::abort();
    if (s.depth_image.size() > s.echo_count || s.intensity_image.size() > s.echo_count) std::abort();
    for (const auto& d : s.depth_image)
        if (d.size() != cells) std::abort();
    for (const auto& i : s.intensity_image)
        if (i.size() != cells) std::abort();
    if (!s.pointcloud.empty()) {
        if (s.pointcloud.size() != s.depth_image.size()) std::abort();
        for (const auto& p : s.pointcloud)
            if (p.size() != cells) std::abort();
    }
    if (s.timestamp.size() != 2 || s.timestamp[1] < s.timestamp[0]) std::abort();
    if (s.packets_received == 0 || s.packets_received > s.packets_expected) std::abort();
}

bool same(const LidarZQ::scene_t& a, const LidarZQ::scene_t& b) {
    if (a.frame_id != b.frame_id || a.timestamp != b.timestamp || a.rows != b.rows || a.cols != b.cols ||
        a.echo_count != b.echo_count || a.ambient_image != b.ambient_image || a.depth_image != b.depth_image ||
        a.intensity_image != b.intensity_image || a.pointcloud.size() != b.pointcloud.size() ||
        a.packets_expected != b.packets_expected || a.packets_received != b.packets_received)
        return false;
    for (std::size_t e = 0; e < a.pointcloud.size(); ++e)
        if (a.pointcloud[e].size() != b.pointcloud[e].size() ||
            std::memcmp(a.pointcloud[e].data(), b.pointcloud[e].data(),
                        a.pointcloud[e].size() * sizeof(LidarZQ::point3f)) != 0)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static MemFile input("zq_fuzz_in");
    static MemFile output("zq_fuzz_out");
    input.write(data, size);

    auto f = zq::DataFile::open(input.path);
    if (!f) return 0;
    if (f->size() == 0) std::abort();  // open promises at least one whole frame

    std::vector<LidarZQ::scene_t> fetched;
    uint64_t failed = 0;
    for (std::size_t i = 0; i < f->size(); ++i) {
        LidarZQ::scene_t s;
        if (f->read_scene(i, s)) {
            check_whole(s);
            fetched.push_back(std::move(s));
        } else {
            ++failed;
        }
    }
    LidarZQ::scene_t none;
    if (f->read_scene(f->size(), none)) std::abort();
    const auto st = f->stats();
    if (st.frames != f->size() || st.frames_broken < failed) std::abort();

    // The frames that could be read, as a frame file, are the same frames.
    uint64_t written = 0;
    if (!zq::write_bin(*f, output.path, true, nullptr, &written)) std::abort();
    if (written != fetched.size()) std::abort();
    if (written == 0) return 0;
    auto g = zq::DataFile::open(output.path);
    if (!g || g->size() != fetched.size()) std::abort();
    for (std::size_t i = 0; i < g->size(); ++i) {
        LidarZQ::scene_t s;
        if (!g->read_scene(i, s) || !same(s, fetched[i])) std::abort();
    }
    return 0;
}
