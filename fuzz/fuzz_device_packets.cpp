// libFuzzer target: arbitrary bytes into packet decoding and frame assembly.
//
// The input is read as a little program: a few bytes choose a small frame
// grid and calibration, valid datagrams of it are made with the wire format,
// and the rest of the input drops, repeats, reorders, truncates and flips
// them, injects raw datagrams of its own, lets time pass (frames closed by
// silence) or floods the assembler with frame ids. Every frame it hands out
// is checked: consistent sizes, packet counts, and - unless a changed or raw
// datagram claimed its id - every value either the one sent or blanked,
// depth and intensity of a cell blanked together. Memory stays bounded and
// the counters add up. The control-stream parser and the other decoders get
// the raw bytes too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "LidarZQ.h"
#include "zq_assembler.h"
#include "zq_geometry.h"
#include "zq_wire.h"
#include "zq_model.h"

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
    if (s.packets_expected == 0 || s.packets_received == 0 || s.packets_received > s.packets_expected) abort();
    if (!s.ambient_image.empty() && s.ambient_image.size() != std::size_t(s.rows) * zq::model::ambient_width(s.cols))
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

    const std::size_t slots = 1 + r.u8() % 4;
    zq::FrameAssembler assembler(slots);
    const auto cal = zq::make_uniform_calibration(rows, cols, 120.f, 28.f, 0.1f);
    if (calibrate) assembler.add_calibration(cal);
    constexpr uint32_t kAmbient = 7, kIntensity = 9;  // the pool frames' values; depth 1000 + echo

    // A pool of valid datagrams: three consecutive frames and the calibration.
    std::vector<std::vector<uint8_t>> pool;
    for (uint64_t id = 0; id < 3; ++id) {
        zq::wire::FrameContent f;
        f.meta.frame_id = 100 + id;
        f.meta.start_ns = 1000 * id;
        f.meta.calib_id = cal.id();
        f.meta.rows = rows;
        f.meta.cols = cols;
        f.meta.ambient_cols = zq::model::ambient_width(cols);
        f.meta.echo_count = echoes;
        f.meta.flags = flags;
        const std::size_t cells = std::size_t(rows) * cols;
        if (flags & zq::wire::kHasAmbient) f.ambient.assign(std::size_t(rows) * f.meta.ambient_cols, kAmbient);
        for (uint8_t e = 0; e < echoes; ++e) {
            if (flags & zq::wire::kHasDepth) f.depth.emplace_back(cells, 1000 + e);
            if (flags & zq::wire::kHasIntensity) f.intensity.emplace_back(cells, uint16_t(kIntensity));
        }
        auto p = zq::wire::encode_frame(f, chunk);
        if (p.size() > 64) p.resize(64);  // keep a run short
        for (auto& d : p) pool.push_back(std::move(d));
    }
    for (auto& d : zq::wire::encode_calibration_packets(cal)) pool.push_back(std::move(d));

    // Frame ids a changed or raw datagram claimed: their content is the input's.
    std::set<uint64_t> tainted;
    auto note = [&](const uint8_t* d, std::size_t n) {
        if (auto p = zq::wire::decode_frame_packet(d, n)) tainted.insert(p->meta.frame_id);
    };
    std::size_t largest_payload = 0, most_packets = 0;
    for (const auto& d : pool)
        if (auto p = zq::wire::decode_frame_packet(d.data(), d.size())) {
            largest_payload = std::max<std::size_t>(largest_payload, p->meta.payload_size);
            most_packets = std::max<std::size_t>(most_packets, p->meta.packet_count);
        }
    auto sink = [&](NAVRIX::LidarZQ::scene_t& s) {
        check_scene(s);
        if (tainted.count(s.frame_id)) return;
        for (uint32_t a : s.ambient_image)
            if (a != kAmbient && a != 0) abort();
        const bool pairs = !s.depth_image.empty() && !s.intensity_image.empty();
        for (std::size_t e = 0; e < s.depth_image.size(); ++e)
            for (std::size_t i = 0; i < s.depth_image[e].size(); ++i) {
                const uint32_t d = s.depth_image[e][i];
                if (d != 1000 + e && d != 0) abort();
                if (pairs && (d == 0) != (s.intensity_image[e][i] == 0)) abort();
            }
        for (const auto& img : s.intensity_image)
            for (uint16_t v : img)
                if (v != kIntensity && v != 0) abort();
        if (s.complete()) {
            for (uint32_t a : s.ambient_image)
                if (a == 0) abort();
        }
    };

    std::vector<uint8_t> buf;
    uint64_t now = 1700000000000000000ull;
    int steps = 0;
    while (!r.empty() && steps++ < 512) {
        const uint8_t op = r.u8();
        now += uint64_t(r.u8()) * 10000;  // 0 .. 2.5 ms between datagrams
        switch (op % 7) {
        case 0:
        case 1: {  // a pool datagram as it is
            const auto& d = pool[r.u16() % pool.size()];
            assembler.push(d.data(), d.size(), now, sink);
            break;
        }
        case 2: {  // a pool datagram with a byte changed
            buf = pool[r.u16() % pool.size()];
            buf[r.u16() % buf.size()] ^= uint8_t(1 + r.u8());
            note(buf.data(), buf.size());
            assembler.push(buf.data(), buf.size(), now, sink);
            break;
        }
        case 3: {  // a pool datagram cut short
            buf = pool[r.u16() % pool.size()];
            buf.resize(r.u16() % (buf.size() + 1));
            note(buf.data(), buf.size());
            assembler.push(buf.data(), buf.size(), now, sink);
            break;
        }
        case 4: {  // raw bytes from the input
            const std::size_t len = std::min<std::size_t>(r.u16() % 1600, r.n);
            note(r.p, len);
            assembler.push(r.p, len, now, sink);
            r.p += len;
            r.n -= len;
            break;
        }
        case 5: {  // silence: frames waiting for packets are closed by time
            now += uint64_t(r.u8()) * 1000000;
            assembler.expire(now, sink);
            break;
        }
        case 6: {  // a packet of a pool frame under another frame id (a flood of ids)
            buf = pool[r.u16() % pool.size()];
            if (buf.size() >= zq::wire::kFrameHeaderSize && buf[3] == uint8_t(zq::wire::UdpType::FrameData)) {
                const uint64_t id = 100 + r.u16() % 2048;
                for (int b = 0; b < 8; ++b) buf[4 + b] = uint8_t(id >> (8 * b));
            }
            assembler.push(buf.data(), buf.size(), now, sink);
            break;
        }
        }
        if (op == 0xFF) assembler.flush(sink);
        // A fixed number of frames in collection, each at most the largest
        // frame the input could claim, and the packet maps (a byte per
        // packet) of the last 8 closed frames, kept to tell late packets
        // from duplicates.
        constexpr std::size_t kRecentClosed = 8;
        if (tainted.empty() &&
            assembler.memory_bytes() > slots * (largest_payload + 65536) + kRecentClosed * most_packets)
            abort();
    }
    assembler.flush(sink);
    const zq::AssemblerStats st = assembler.stats();
    if (st.packets_received > st.packets_expected) abort();
    return 0;
}
