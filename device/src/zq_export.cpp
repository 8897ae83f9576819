/*
 * Converts recorded frames into point-cloud files in PCD, PLY or CSV. frame_points turns one
 * scene's per-echo depth, direction and intensity tables into CloudPoints, and encode_cloud
 * serialises them. write_file_whole puts each file in place through a temporary name.
 * export_clouds drives these steps over a frame range: it validates the range and folder,
 * optionally refuses existing files, reads each frame, and reports counters, per-frame problems,
 * the first fatal error or cancellation.
 */
#include "zq_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include "zq_bytes.h"
#include "zq_data_file.h"

namespace zq {

namespace {

namespace fs = std::filesystem;

// Bytes of one point in the binary formats: x y z intensity range (f32),
// echo (u8), row column (u16), time (f64); packed, little-endian.
constexpr std::size_t kPointBytes = 5 * 4 + 1 + 2 * 2 + 8;

// Bytes are cast to unsigned char before tolower, which is required for negative char values.
std::string lower(std::string s) {
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Zero means the time is unknown and becomes NaN. Whole seconds and the remainder are converted
// separately, so 1500000000 ns gives 1 + 0.5 = 1.5.
double seconds(uint64_t time_ns) {
    if (time_ns == 0) return std::numeric_limits<double>::quiet_NaN();
    return double(time_ns / 1000000000ull) + double(time_ns % 1000000000ull) * 1e-9;
}

// The layout is f32 at offsets 0, 4, 8, 12 and 16, echo at 20, row at 21, column at 23, and time
// at 25. That totals 33 bytes, matching kPointBytes, with no alignment padding.
void put_point(uint8_t* p, const CloudPoint& c) {
    bytes::put_f32(p, c.x);
    bytes::put_f32(p + 4, c.y);
    bytes::put_f32(p + 8, c.z);
    bytes::put_f32(p + 12, c.intensity);
    bytes::put_f32(p + 16, c.range);
    p[20] = c.echo;
    bytes::put_u16(p + 21, c.row);
    bytes::put_u16(p + 23, c.column);
    const double t = seconds(c.time_ns);
    // The double's bit pattern is copied into an integer so put_u64 fixes its byte order.
    uint64_t bits;
    std::memcpy(&bits, &t, 8);
    bytes::put_u64(p + 25, bits);
}

void append_binary(std::string& out, const std::vector<CloudPoint>& points) {
    const std::size_t at = out.size();
    // One resize covers all points, and each point is then written in place. Existing header text
    // before `at` is kept.
    out.resize(at + points.size() * kPointBytes);
    uint8_t* p = reinterpret_cast<uint8_t*>(&out[at]);
    for (const auto& c : points) {
        put_point(p, c);
        p += kPointBytes;
    }
}

// Appends the shortest text that reads back as the same float.
void put_float(std::string& out, float v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}
// 24 characters are enough for any uint64_t, which has at most 20 digits.
void put_uint(std::string& out, uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}
// A whole number of thousandths as a decimal: 12345 -> "12.345".
void put_milli(std::string& out, uint64_t v) {
    put_uint(out, v / 1000);
    const unsigned f = unsigned(v % 1000);
    // Three digits always appear, so 7 becomes "0.007" and 12050 becomes "12.050".
    const char digits[4] = {'.', char('0' + f / 100), char('0' + f / 10 % 10), char('0' + f % 10)};
    out.append(digits, 4);
}
// ns since the epoch as seconds with nine decimals, exactly.
void put_time(std::string& out, uint64_t ns) {
    put_uint(out, ns / 1000000000ull);
    char frac[10];
    uint64_t f = ns % 1000000000ull;
    frac[0] = '.';
    // Fills the digits from the right, keeping leading zeros. For example, 1500000000123 ns gives
    // "1500" and then ".000000123".
    for (int i = 9; i >= 1; --i, f /= 10) frac[i] = char('0' + f % 10);
    out.append(frac, 10);
}

// Gives each temporary name in this process a distinct suffix, including across threads.
std::atomic<unsigned> g_temp_counter{0};

}  // namespace

std::optional<CloudFormat> cloud_format_from_name(const std::string& name) {
    // Matching ignores case, so "PLY" and "Ply" both select Ply.
    const std::string n = lower(name);
    if (n == "pcd") return CloudFormat::Pcd;
    if (n == "ply") return CloudFormat::Ply;
    if (n == "csv") return CloudFormat::Csv;
    return std::nullopt;
}

const char* cloud_extension(CloudFormat f) {
    switch (f) {
    case CloudFormat::Pcd: return "pcd";
    case CloudFormat::Ply: return "ply";
    case CloudFormat::Csv: return "csv";
    }
    return "";
}

// Returns true with no points when every depth is zero, even if directions are missing. Returns
// false, with out empty, when the direction tables are absent or any per-echo table has the wrong
// cell count.
bool frame_points(const NAVRIX::scene_t& s, std::vector<CloudPoint>& out) {
    out.clear();
    const std::size_t cells = std::size_t(s.rows) * s.cols;
    bool any_return = false;
    for (const auto& d : s.depth_image)
        for (uint32_t r : d)
            if (r) {
                any_return = true;
                break;
            }
    if (!any_return) return true;
    if (s.pointcloud.size() != s.depth_image.size()) return false;  // no direction table

    // timestamp[0] is taken as the frame start and timestamp[1] as its end. Columns get evenly
    // spread times: start 1000, end 1100 and 4 columns give 1000, 1025, 1050 and 1075. Without a
    // start, every time stays 0, meaning unknown.
    const uint64_t start = s.timestamp.empty() ? 0 : s.timestamp[0];
    const uint64_t duration = s.timestamp.size() > 1 && s.timestamp[1] > start ? s.timestamp[1] - start : 0;
    std::vector<uint64_t> column_time(s.cols, 0);
    if (start)
        for (uint16_t c = 0; c < s.cols; ++c) column_time[c] = start + duration * c / s.cols;

    for (std::size_t e = 0; e < s.depth_image.size(); ++e) {
        const auto& depth = s.depth_image[e];
        const auto& pts = s.pointcloud[e];
        // Intensity is optional per echo. A missing or wrongly sized table yields 0 for that
        // echo's points.
        const uint16_t* inten = e < s.intensity_image.size() && s.intensity_image[e].size() == cells
                                    ? s.intensity_image[e].data()
                                    : nullptr;
        // Points already gathered from earlier echoes are discarded, so a partial cloud is never
        // returned.
        if (depth.size() != cells || pts.size() != cells) return out.clear(), false;
        for (std::size_t i = 0; i < cells; ++i) {
            if (depth[i] == 0) continue;
            CloudPoint p;
            // Coordinates and range are divided by 1000, matching the metres stated in the PLY
            // header.
            p.x = pts[i].x / 1000.f;
            p.y = pts[i].y / 1000.f;
            p.z = pts[i].z / 1000.f;
            p.intensity = inten ? float(inten[i]) : 0.f;
            // The integer range is kept so the CSV can print it exactly in thousandths.
            p.range_mm = depth[i];
            p.range = float(depth[i]) / 1000.f;
            // Echo numbers start at 1, so echo table 0 is written as 1.
            p.echo = uint8_t(e + 1);
            // For example, with 4 columns, cell 9 becomes row 2, column 1.
            p.row = uint16_t(i / s.cols);
            p.column = uint16_t(i % s.cols);
            p.time_ns = column_time[p.column];
            out.push_back(p);
        }
    }
    return true;
}

void encode_cloud(CloudFormat f, const std::vector<CloudPoint>& points, uint64_t frame_id, std::string& out) {
    out.clear();
    // The same count fills WIDTH and POINTS, with HEIGHT 1, so the PCD cloud is unorganised.
    const std::string n = std::to_string(points.size());
    switch (f) {
    case CloudFormat::Pcd:
        out.reserve(300 + points.size() * kPointBytes);
        out += "# .PCD v0.7 - Point Cloud Data file format\n"
               "VERSION 0.7\n"
               "FIELDS x y z intensity range echo row column time\n"
               "SIZE 4 4 4 4 4 1 2 2 8\n"
               "TYPE F F F F F U U U F\n"
               "COUNT 1 1 1 1 1 1 1 1 1\n"
               "WIDTH " + n + "\n"
               "HEIGHT 1\n"
               "VIEWPOINT 0 0 0 1 0 0 0\n"
               "POINTS " + n + "\n"
               "DATA binary\n";
        append_binary(out, points);
        break;
    case CloudFormat::Ply:
        out.reserve(500 + points.size() * kPointBytes);
        out += "ply\n"
               "format binary_little_endian 1.0\n"
               "comment frame_id " + std::to_string(frame_id) + "\n"
               "comment x y z range in metres, time in seconds since 1970-01-01 UTC (nan: not known)\n"
               "element vertex " + n + "\n"
               "property float x\n"
               "property float y\n"
               "property float z\n"
               "property float intensity\n"
               "property float range\n"
               "property uchar echo\n"
               "property ushort row\n"
               "property ushort column\n"
               "property double time\n"
               "end_header\n";
        append_binary(out, points);
        break;
    case CloudFormat::Csv:
        out.reserve(64 + points.size() * 80);
        out += "x,y,z,intensity,range,echo,row,column,time\n";
        for (const auto& p : points) {
            put_float(out, p.x);
            out += ',';
            put_float(out, p.y);
            out += ',';
            put_float(out, p.z);
            out += ',';
            // Intensity is truncated to a whole number in CSV, but kept as a float in the binary
            // formats.
            put_uint(out, uint64_t(p.intensity));
            out += ',';
            put_milli(out, p.range_mm);
            out += ',';
            put_uint(out, p.echo);
            out += ',';
            put_uint(out, p.row);
            out += ',';
            put_uint(out, p.column);
            out += ',';
            // An unknown time leaves the CSV field empty, whereas the binary formats store NaN.
            if (p.time_ns) put_time(out, p.time_ns);
            out += '\n';
        }
        break;
    }
}

// The index is zero-padded to six digits: stem "scan", index 42 and PCD give "scan_000042.pcd".
// Larger indices simply get more digits.
std::string cloud_file_name(const std::string& stem, uint64_t index, CloudFormat f) {
    char num[32];
    std::snprintf(num, sizeof num, "%06llu", static_cast<unsigned long long>(index));
    return stem + "_" + num + "." + cloud_extension(f);
}

// Data is written to a temporary file in the same folder, so the target name only ever appears
// complete. With overwrite it is renamed over the target. Without overwrite it is linked, or
// checked and renamed, so an existing file is never replaced.
bool write_file_whole(const std::string& path, const void* data, std::size_t size, bool overwrite,
                      std::string* error) {
    auto fail = [&](const std::string& what) {
        if (error) *error = what;
        return false;
    };
    const fs::path target(path);
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // A hidden name of its own beside the target: ".<name>.part-<pid>-<n>".
    std::string temp;
    int fd = -1;
    // O_EXCL makes an existing name fail with EEXIST, which moves on to the next counter. Any
    // other error ends at once. After 100 collisions the write is given up.
    for (int tries = 0; tries < 100 && fd < 0; ++tries) {
        temp = (dir / ("." + target.filename().string() + ".part-" + std::to_string(::getpid()) + "-" +
                       std::to_string(g_temp_counter.fetch_add(1))))
                   .string();
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return fail(path + ": " + std::strerror(errno));
    }
    if (fd < 0) return fail(path + ": no temporary name free");
    const bool written = bytes::write_all(fd, static_cast<const uint8_t*>(data), size);
    // errno is saved before close() can change it.
    const int write_errno = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        ::unlink(temp.c_str());
        // When the write succeeded but close failed, errno now holds close's error.
        return fail(path + ": " + std::strerror(written ? errno : write_errno));
    }
    if (overwrite) {
        // rename replaces an existing target in one step, and the temporary name is removed on
        // failure.
        if (::rename(temp.c_str(), path.c_str()) != 0) {
            const int e = errno;
            ::unlink(temp.c_str());
            return fail(path + ": " + std::strerror(e));
        }
        return true;
    }
    // Without overwriting: a hard link appears only if the name is free.
    if (::link(temp.c_str(), path.c_str()) == 0) {
        ::unlink(temp.c_str());
        return true;
    }
    const int e = errno;
    if (e == EEXIST) {
        ::unlink(temp.c_str());
        return fail(path + ": exists already");
    }
    // A file system without hard links: check, then rename.
    struct stat st {};
    // lstat is used, so a dangling symbolic link at the path also counts as existing.
    if (::lstat(path.c_str(), &st) == 0) {
        ::unlink(temp.c_str());
        return fail(path + ": exists already");
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int e2 = errno;
        ::unlink(temp.c_str());
        return fail(path + ": " + std::strerror(e2));
    }
    return true;
}

namespace {

// Uses the explicit stem when given, otherwise the recording's file name without folder or
// extension: "/data/run1.bin" gives "run1".
std::string stem_of(const std::string& recording_path, const CloudExport& job) {
    if (!job.stem.empty()) return job.stem;
    return fs::path(recording_path).stem().string();
}

}  // namespace

std::vector<std::string> existing_cloud_files(const std::string& recording_path, uint64_t frame_count,
                                              const CloudExport& job) {
    std::vector<std::string> found;
    if (frame_count == 0 || job.first >= frame_count) return found;
    // The end is clamped to the last frame, so a large job.last means "to the end".
    const uint64_t last = std::min(job.last, frame_count - 1);
    const std::string stem = stem_of(recording_path, job);
    std::error_code ec;
    for (uint64_t i = job.first; i <= last; ++i) {
        const fs::path p = fs::path(job.out_dir) / cloud_file_name(stem, i, job.format);
        // Any status other than not_found counts, including a status error, so an unreadable entry
        // also blocks a non-overwriting export.
        if (fs::symlink_status(p, ec).type() != fs::file_type::not_found) found.push_back(p.string());
    }
    return found;
}

CloudExportResult export_clouds(DataFile& file, const CloudExport& job,
                                const std::function<bool(uint64_t, uint64_t)>& progress) {
    CloudExportResult r;
    const uint64_t n = file.size();
    // An empty recording, or a start beyond its last frame, fails before any folder is created.
    if (n == 0 || job.first >= n) {
        r.error = "the recording has " + std::to_string(n) + " frames (0.." + std::to_string(n ? n - 1 : 0) +
                  "); the range starts at " + std::to_string(job.first);
        return r;
    }
    if (job.last < job.first) {
        r.error = "the range ends (" + std::to_string(job.last) + ") before it starts (" + std::to_string(job.first) + ")";
        return r;
    }
    const uint64_t last = std::min(job.last, n - 1);
    // For example, first 10, last 100 and 50 frames give last 49 and 40 frames.
    r.frames = last - job.first + 1;

    std::error_code ec;
    if (job.out_dir.empty()) {
        r.error = "no output folder";
        return r;
    }
    // Creation errors are ignored here; the is_directory check that follows decides.
    fs::create_directories(job.out_dir, ec);
    if (!fs::is_directory(job.out_dir, ec)) {
        r.error = job.out_dir + ": not a folder that can be written to";
        return r;
    }
    // Checking the whole range first means no file is written when any already exists.
    // write_file_whole still refuses individually if one appears later.
    if (!job.overwrite) {
        const auto existing = existing_cloud_files(file.path(), n, job);
        if (!existing.empty()) {
            r.error = std::to_string(existing.size()) + " of the files exist already, e.g. " + existing.front();
            return r;
        }
    }
    const std::string stem = stem_of(file.path(), job);

    NAVRIX::scene_t scene;
    std::vector<CloudPoint> points;
    std::string bytes;
    // A first call with 0 done lets the caller cancel before any frame is read.
    if (progress && !progress(0, r.frames)) {
        r.cancelled = true;
        return r;
    }
    uint64_t done = 0;
    for (uint64_t i = job.first; i <= last; ++i) {
        // Unreadable frames and frames without directions are noted in problems and skipped, but
        // they still count toward progress.
        if (!file.read_scene(std::size_t(i), scene)) {
            r.problems.push_back("frame " + std::to_string(i) + ": damaged, not written");
        } else if (!frame_points(scene, points)) {
            r.problems.push_back("frame " + std::to_string(i) + " (id " + std::to_string(scene.frame_id) +
                                 "): no direction table in the recording for its ranges, not written");
        } else {
            encode_cloud(job.format, points, scene.frame_id, bytes);
            const std::string path = (fs::path(job.out_dir) / cloud_file_name(stem, i, job.format)).string();
            std::string err;
            // A failed write ends the whole export. Files already written stay.
            if (!write_file_whole(path, bytes.data(), bytes.size(), job.overwrite, &err)) {
                r.error = err;
                return r;
            }
            ++r.frames_written;
            r.points_written += points.size();
            r.bytes_written += bytes.size();
        }
        ++done;
        // A cancel reported after the last frame is ignored, so a finished export is not marked
        // cancelled.
        if (progress && !progress(done, r.frames) && i != last) {
            r.cancelled = true;
            return r;
        }
    }
    return r;
}

CloudExportResult export_clouds(const std::string& recording_path, const CloudExport& job,
                                const std::function<bool(uint64_t, uint64_t)>& progress) {
    std::string error;
    // An open failure is returned as the result's error with all counters at zero.
    auto file = DataFile::open(recording_path, &error);
    if (!file) {
        CloudExportResult r;
        r.error = error;
        return r;
    }
    return export_clouds(*file, job, progress);
}

}  // namespace zq
