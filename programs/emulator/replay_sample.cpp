/*
 * Renders `spec.frames` frames of the scene with both echoes and encodes each one as the streamer
 * would. The datagrams are appended to an in-memory pcap buffer with timestamps spread across the
 * frame period, and the same frame is rebuilt whole from its datagrams and written to the frame
 * file. The clock comes from `spec` and the noise from its seed, never from the wall clock, so the
 * same options give the same bytes.
 */
#include "replay_sample.h"

#include <cstdio>
#include <vector>

#include "device_state.h"
#include "scene_renderer.h"
#include "zq_binfile.h"
#include "zq_pcap.h"

namespace emu {

namespace {
// What the streamer does: calibration datagrams ahead of every 16th frame.
constexpr int kCalibrationEvery = 16;
}  // namespace

bool write_sample(const std::string& dir, const zq::wire::Calibration& cal, const SampleSpec& spec,
                  std::string& error) {
    // A trailing slash is not doubled, and an empty folder means the current directory.
    const std::string base = (dir.empty() || dir.back() == '/' ? dir : dir + "/") + "zq_sample";
    const std::string pcap_path = base + ".pcap", bin_path = base + ".bin";
    // As the emulator streams to the desk set-up's host.
    const auto device = zq::pcap::Endpoint::v4(192, 168, 1, 10, 2002);
    const auto host = zq::pcap::Endpoint::v4(192, 168, 1, 15, 50000);

    std::FILE* pf = std::fopen(pcap_path.c_str(), "wb");
    if (!pf) {
        error = pcap_path + ": cannot be written";
        return false;
    }
    zq::binfile::Writer bin;
    if (!bin.open(bin_path, true, &error, spec.start_ns)) {
        std::fclose(pf);
        return false;
    }
    bin.write_calibration(cal);

    RenderedSource source(cal, spec.noise_mm, spec.seed, spec.start_ns);
    PlReg reg;
    reg.packet_multi_echo_en = 1;  // both echoes
    reg.frame_interval = spec.fps;
    // Nanoseconds per frame. For example, 20 fps gives 50,000,000 ns.
    const uint64_t period = 1000000000ull / uint64_t(spec.fps);

    std::vector<uint8_t> buf;
    const auto header = zq::pcap::file_header();
    buf.assign(header.begin(), header.end());
    bool ok = true;
    uint16_t ip_id = 0;
    zq::wire::FrameContent f;
    for (int k = 0; ok && k < spec.frames; ++k) {
        const uint64_t start = spec.start_ns + uint64_t(k) * period;
        // A frame the renderer declines is skipped, and its index and time slot stay unused.
        if (!source.make_frame(uint64_t(k), start, reg, f)) continue;
        f.meta.frame_id = uint64_t(k);
        f.meta.start_ns = start;
        f.meta.duration_ns = uint32_t(period);
        auto packets = zq::wire::encode_frame(f);
        // A frame that cannot be encoded stops the whole recording as failed.
        if (packets.empty()) {
            ok = false;
            break;
        }
        // Datagrams reach the host over the first half of the period.
        uint64_t t = start + 200000;
        // Frames 0, 16, 32, and so on are preceded by the calibration datagrams.
        if (k % kCalibrationEvery == 0)
            for (const auto& c : zq::wire::encode_calibration_packets(cal))
                ok = ok && zq::pcap::append_udp_record(buf, t, device, host, c.data(), c.size(), ip_id++);
        // Half the period is split into packets+1 gaps. For example, 9 packets at 50 ms give gaps
        // of 2,500,000 ns each.
        const uint64_t gap = period / 2 / (packets.size() + 1);
        for (const auto& p : packets) {
            ok = ok && zq::pcap::append_udp_record(buf, t, device, host, p.data(), p.size(), ip_id++);
            t += gap;
        }
        // The frame file holds the same frame, whole, at the time it was.
        auto first = zq::wire::decode_frame_packet(packets[0].data(), packets[0].size());
        std::vector<uint8_t> payload(first->meta.payload_size);
        for (const auto& p : packets) {
            auto d = zq::wire::decode_frame_packet(p.data(), p.size());
            // Each datagram's chunk is placed at packet_index * chunk_size, which rebuilds the
            // payload in order whatever the order of the datagrams.
            std::copy(d->data, d->data + d->size, payload.begin() + std::ptrdiff_t(d->packet_index) * d->meta.chunk_size);
        }
        // After the loop `t` is one gap past the last datagram, so `t - gap` stamps the frame with
        // the arrival of its last datagram.
        ok = ok && bin.write_frame(first->meta, payload.data(), payload.size(), t - gap);
        // The pcap buffer is written out once it passes 4 MiB, which bounds memory for long
        // recordings.
        if (buf.size() > (4u << 20)) {
            ok = ok && std::fwrite(buf.data(), 1, buf.size(), pf) == buf.size();
            buf.clear();
        }
    }
    ok = ok && std::fwrite(buf.data(), 1, buf.size(), pf) == buf.size();
    // The file is closed even when earlier writes failed, and a failing close also counts as an
    // error.
    ok = (std::fclose(pf) == 0) && ok;
    ok = bin.close() && ok;
    if (!ok) error = "writing " + base + ".pcap/.bin failed";
    return ok;
}

}  // namespace emu
