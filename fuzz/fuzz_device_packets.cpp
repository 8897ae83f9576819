// libFuzzer target: arbitrary bytes into packet decoding and frame assembly.
//
// The input is read as a little program: a few bytes choose a small frame
// grid and calibration, valid datagrams of it are made with the wire format,
// and the rest of the input drops, repeats, reorders, truncates and flips
// them, or injects raw datagrams of its own. Everything goes through the
// assembler; every frame it hands out is checked for consistency. The
// control-stream parser and the other decoders get the raw bytes too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "zq_assembler.h"
#include "zq_geometry.h"
#include "zq_wire.h"

namespace {

struct Reader {
    const uint8_t* p;
    std::size_t n;
    uint8_t u8() {
        if (!n) return 0;
        --n;
        return *p++;
    }
    uint16_t u16() { return uint16_t(u8() | (u8() << 8)); }
    bool empty() const { return n == 0; }
};

void check_scene(const NAVRIX::LidarZQ::scene_t& s) {
    const std::size_t cells = std::size_t(s.rows) * s.cols;
    if (s.echo_count < 1 || s.echo_count > 2) abort();
    if (!s.ambient_image.empty() && s.ambient_image.size() != std::size_t(s.rows) * zq::wire::ambient_width_for(s.cols))
        abort();
    for (const auto& d : s.depth_image)
        if (d.size() != cells) abort();
    for (const auto& i : s.intensity_image)
        if (i.size() != cells) abort();
    for (const auto& p : s.pointcloud)
        if (p.size() != cells) abort();
    if (!s.pointcloud.empty() && s.pointcloud.size() != s.depth_image.size()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // Raw bytes into every decoder.
    zq::wire::decode_frame_packet(data, size);
    zq::wire::decode_calibration_packet(data, size);
    zq::wire::decode_calibration_blob(data, size);
    zq::wire::decode_discovery_answer(data, size);
    {
        zq::wire::ControlStreamParser parser;
        std::size_t cut = size ? data[0] % (size + 1) : 0;
        parser.feed(data, cut);
        while (parser.next()) {
        }
        parser.feed(data + cut, size - cut);
        while (parser.next()) {
        }
    }

    Reader r{data, size};
    const uint16_t rows = uint16_t(1 + r.u8() % 8);
    const uint16_t cols = uint16_t(1 + r.u8() % 200);  // 192 gives the wide ambient image
    const uint8_t echoes = uint8_t(1 + r.u8() % 2);
    const uint8_t flags = uint8_t(r.u8() & 0x1F);
    const uint16_t chunk = uint16_t(1 + r.u16() % zq::wire::kFrameChunkSize);
    const bool calibrate = r.u8() & 1;

    zq::FrameAssembler assembler(1 + r.u8() % 4);
    const auto cal = zq::make_uniform_calibration(rows, cols, 120.f, 28.f, 0.1f);
    if (calibrate) assembler.add_calibration(cal);

    // A pool of valid datagrams: three consecutive frames and the calibration.
    std::vector<std::vector<uint8_t>> pool;
    for (uint64_t id = 0; id < 3; ++id) {
        zq::wire::FrameContent f;
        f.meta.frame_id = 100 + id;
        f.meta.start_ns = 1000 * id;
        f.meta.calib_id = cal.id();
        f.meta.rows = rows;
        f.meta.cols = cols;
        f.meta.ambient_cols = zq::wire::ambient_width_for(cols);
        f.meta.echo_count = echoes;
        f.meta.flags = flags;
        const std::size_t cells = std::size_t(rows) * cols;
        if (flags & zq::wire::kHasAmbient) f.ambient.assign(std::size_t(rows) * f.meta.ambient_cols, 7);
        for (uint8_t e = 0; e < echoes; ++e) {
            if (flags & zq::wire::kHasDepth) f.depth.emplace_back(cells, 1000 + e);
            if (flags & zq::wire::kHasIntensity) f.intensity.emplace_back(cells, 9);
        }
        auto p = zq::wire::encode_frame(f, chunk);
        if (p.size() > 64) p.resize(64);  // keep a run short
        for (auto& d : p) pool.push_back(std::move(d));
    }
    for (auto& d : zq::wire::encode_calibration_packets(cal)) pool.push_back(std::move(d));

    NAVRIX::LidarZQ::scene_t scene;
    std::vector<uint8_t> buf;
    int steps = 0;
    while (!r.empty() && steps++ < 512) {
        const uint8_t op = r.u8();
        switch (op % 5) {
        case 0:
        case 1: {  // a pool datagram as it is
            const auto& d = pool[r.u16() % pool.size()];
            if (assembler.push(d.data(), d.size(), scene)) check_scene(scene);
            break;
        }
        case 2: {  // a pool datagram with a byte changed
            buf = pool[r.u16() % pool.size()];
            buf[r.u16() % buf.size()] ^= uint8_t(1 + r.u8());
            if (assembler.push(buf.data(), buf.size(), scene)) check_scene(scene);
            break;
        }
        case 3: {  // a pool datagram cut short
            buf = pool[r.u16() % pool.size()];
            buf.resize(r.u16() % (buf.size() + 1));
            if (assembler.push(buf.data(), buf.size(), scene)) check_scene(scene);
            break;
        }
        case 4: {  // raw bytes from the input
            const std::size_t len = std::min<std::size_t>(r.u16() % 1600, r.n);
            if (assembler.push(r.p, len, scene)) check_scene(scene);
            r.p += len;
            r.n -= len;
            break;
        }
        }
        if (op == 0xFF) assembler.flush();
    }
    assembler.flush();
    return 0;
}
