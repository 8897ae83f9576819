// Helpers of the recording tests: a synthetic device stream, its frames as
// the live assembler delivers them, capture images built from it, scratch
// folders and scene comparison.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "LidarZQ.h"
#include "zq_assembler.h"
#include "zq_geometry.h"
#include "zq_pcap.h"
#include "zq_data_file.h"
#include "zq_wire.h"
#include "zq_model.h"

namespace rt {

using NAVRIX::LidarZQ;
namespace wire = zq::wire;
namespace pcap = zq::pcap;

// A folder of its own under the system's temporary folder, removed afterwards.
struct TempDir {
    std::string path;
    TempDir() {
        std::string t = (std::filesystem::temp_directory_path() / "zq_rec_XXXXXX").string();
        path = mkdtemp(t.data()) ? t : std::string();
    }
    ~TempDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
};

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A frame whose every value follows from its position and id, so any
// misplaced byte shows.
inline wire::FrameContent make_frame(uint64_t id, uint16_t rows, uint16_t cols, uint8_t echoes, uint32_t calib_id,
                                     uint8_t flags = wire::kHasAmbient | wire::kHasDepth | wire::kHasIntensity) {
    wire::FrameContent f;
    f.meta.frame_id = id;
    f.meta.start_ns = 1700000000000000000ull + id * 50000000ull;
    f.meta.duration_ns = 50000000;
    f.meta.calib_id = calib_id;
    f.meta.rows = rows;
    f.meta.cols = cols;
    f.meta.ambient_cols = zq::model::ambient_width(cols);
    f.meta.echo_count = echoes;
    f.meta.flags = uint8_t(flags | (echoes > 1 ? wire::kMultiEcho : 0));
    const std::size_t cells = std::size_t(rows) * cols;
    if (flags & wire::kHasAmbient) {
        f.ambient.resize(std::size_t(rows) * f.meta.ambient_cols);
        for (std::size_t i = 0; i < f.ambient.size(); ++i) f.ambient[i] = uint32_t(i * 7 + id * 13);
    }
    for (uint8_t e = 0; e < echoes; ++e) {
        if (flags & wire::kHasDepth) {
            f.depth.emplace_back(cells);
            for (std::size_t i = 0; i < cells; ++i)
                f.depth[e][i] = (i % 11 == 0) ? 0 : uint32_t(500 + i * 3 + e * 7000 + id * 5);
        }
        if (flags & wire::kHasIntensity) {
            f.intensity.emplace_back(cells);
            for (std::size_t i = 0; i < cells; ++i) f.intensity[e][i] = uint16_t(i * 5 + e * 17 + id);
        }
    }
    return f;
}

// What a device sent: calibration datagrams, then the frames' datagrams.
struct Stream {
    struct Datagram {
        std::vector<uint8_t> bytes;
        uint64_t time_ns = 0;
        uint64_t frame_id = 0;     // frames only
        uint16_t packet = 0;       // index within its frame
        bool calibration = false;
    };
    wire::Calibration cal;
    std::vector<wire::FrameContent> frames;
    std::vector<Datagram> datagrams;
    pcap::Endpoint device = pcap::Endpoint::v4(192, 168, 1, 10, 2002);
    pcap::Endpoint host = pcap::Endpoint::v4(192, 168, 1, 15, 7502);
};

inline Stream make_stream(int frames, uint16_t rows = 8, uint16_t cols = 16, uint8_t echoes = 2,
                          uint16_t chunk = 256, uint64_t first_id = 100) {
    Stream s;
    s.cal = zq::make_uniform_calibration(rows, cols, 120.f, 28.f, 0.05f);
    uint64_t t = 1700000000000000000ull;
    for (const auto& c : wire::encode_calibration_packets(s.cal)) {
        Stream::Datagram d;
        d.bytes = c;
        d.time_ns = t;
        d.calibration = true;
        s.datagrams.push_back(d);
    }
    for (int i = 0; i < frames; ++i) {
        s.frames.push_back(make_frame(first_id + uint64_t(i), rows, cols, echoes, s.cal.id()));
        auto pkts = wire::encode_frame(s.frames.back(), chunk);
        EXPECT_FALSE(pkts.empty());
        for (std::size_t k = 0; k < pkts.size(); ++k) {
            Stream::Datagram d;
            d.bytes = std::move(pkts[k]);
            d.time_ns = s.frames.back().meta.start_ns + 1000000 + k * 20000;
            d.frame_id = s.frames.back().meta.frame_id;
            d.packet = uint16_t(k);
            s.datagrams.push_back(std::move(d));
        }
    }
    return s;
}

// The frames the live link delivers for these datagrams (arriving at their
// time stamps), by frame id; the end of the list ends the stream.
inline std::map<uint64_t, LidarZQ::scene_t> live_scenes(const std::vector<Stream::Datagram>& dgrams) {
    zq::FrameAssembler a;
    std::map<uint64_t, LidarZQ::scene_t> out;
    const zq::FrameAssembler::Sink keep = [&](LidarZQ::scene_t& s) { out[s.frame_id] = s; };
    for (const auto& d : dgrams) a.push(d.bytes.data(), d.bytes.size(), d.time_ns, keep);
    a.flush(keep);
    return out;
}

// Frame `id` of the stream as the live link delivers it when the packets
// `missing` of it are lost on the way.
inline LidarZQ::scene_t live_frame_without(const Stream& s, uint64_t id, const std::vector<uint16_t>& missing) {
    std::vector<Stream::Datagram> kept;
    for (const auto& d : s.datagrams)
        if (d.calibration || (d.frame_id == id && std::find(missing.begin(), missing.end(), d.packet) == missing.end()))
            kept.push_back(d);
    auto got = live_scenes(kept);
    EXPECT_EQ(got.size(), 1u) << "frame " << id;
    return got.empty() ? LidarZQ::scene_t() : got.begin()->second;
}

// A capture of the datagrams; offsets[i] is where datagram i's record starts.
struct Capture {
    std::vector<uint8_t> bytes;
    std::vector<std::size_t> offsets;
};

inline Capture to_pcap(const Stream& s, const std::vector<Stream::Datagram>& dgrams) {
    Capture c;
    auto h = pcap::file_header();
    c.bytes.assign(h.begin(), h.end());
    uint16_t id = 0;
    for (const auto& d : dgrams) {
        c.offsets.push_back(c.bytes.size());
        EXPECT_TRUE(pcap::append_udp_record(c.bytes, d.time_ns, s.device, s.host, d.bytes.data(), d.bytes.size(), id++));
    }
    return c;
}

// How a pcapng capture of a stream is written.
struct NgLayout {
    bool big_endian = false;
    uint32_t linktype = pcap::kLinkEthernet;
    int tsresol = -1;              // if_tsresol byte; negative: none (microseconds)
    int64_t tsoffset_s = 0;        // if_tsoffset
    uint32_t block = pcap::kBlockEnhancedPacket;  // or kBlockSimplePacket, kBlockPacketObsolete
};

// A time (ns since the epoch) in an interface's units.
inline uint64_t ng_units(uint64_t time_ns, const NgLayout& l) {
    const unsigned __int128 t = time_ns - uint64_t(l.tsoffset_s) * 1000000000ull;
    const int r = l.tsresol < 0 ? 6 : l.tsresol;
    if (r & 0x80) return uint64_t((t << (r & 0x7F)) / 1000000000u);
    unsigned __int128 p = 1;
    for (int i = 0; i < std::abs(9 - r); ++i) p *= 10;
    return uint64_t(r <= 9 ? t / p : t * p);
}

// A packet block of one datagram, appended to `b` (interface `iface`).
inline void ng_packet(pcap::PcapngBuilder& b, const NgLayout& l, uint32_t iface, const Stream& s,
                      const Stream::Datagram& d, uint16_t ip_id) {
    const auto pkt = pcap::udp_packet(l.linktype, s.device, s.host, d.bytes.data(), d.bytes.size(), ip_id);
    EXPECT_FALSE(pkt.empty());
    const uint64_t ts = ng_units(d.time_ns, l);
    if (l.block == pcap::kBlockSimplePacket) {
        b.simple_packet(pkt.data(), pkt.size());
    } else if (l.block == pcap::kBlockPacketObsolete) {
        std::vector<uint8_t> body;
        auto put32 = [&](uint32_t v) {
            for (int i = 0; i < 4; ++i) body.push_back(uint8_t(l.big_endian ? v >> (24 - 8 * i) : v >> (8 * i)));
        };
        const uint16_t id = uint16_t(iface);
        body.push_back(uint8_t(l.big_endian ? id >> 8 : id));
        body.push_back(uint8_t(l.big_endian ? id : id >> 8));
        body.push_back(0);  // drops
        body.push_back(0);
        put32(uint32_t(ts >> 32));
        put32(uint32_t(ts));
        put32(uint32_t(pkt.size()));
        put32(uint32_t(pkt.size()));
        body.insert(body.end(), pkt.begin(), pkt.end());
        b.block(pcap::kBlockPacketObsolete, body);
    } else {
        b.enhanced_packet(iface, ts, pkt.data(), pkt.size());
    }
}

// A pcapng capture of the datagrams: one section, one interface;
// offsets[i] is where datagram i's block starts.
inline Capture to_pcapng(const Stream& s, const std::vector<Stream::Datagram>& dgrams, const NgLayout& l = {}) {
    pcap::PcapngBuilder b(l.big_endian);
    b.section_header();
    const uint32_t iface = b.interface(l.linktype, 0, l.tsresol, l.tsoffset_s);
    Capture c;
    uint16_t id = 0;
    for (const auto& d : dgrams) {
        c.offsets.push_back(b.bytes.size());
        ng_packet(b, l, iface, s, d, id++);
    }
    c.bytes = std::move(b.bytes);
    return c;
}

inline bool same_points(const std::vector<std::vector<LidarZQ::point3f>>& a,
                        const std::vector<std::vector<LidarZQ::point3f>>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t e = 0; e < a.size(); ++e) {
        if (a[e].size() != b[e].size()) return false;
        if (!a[e].empty() && std::memcmp(a[e].data(), b[e].data(), a[e].size() * sizeof(LidarZQ::point3f)) != 0)
            return false;
    }
    return true;
}

inline void expect_same_scene(const LidarZQ::scene_t& want, const LidarZQ::scene_t& got) {
    EXPECT_EQ(got.frame_id, want.frame_id);
    EXPECT_EQ(got.timestamp, want.timestamp);
    EXPECT_EQ(got.echo_count, want.echo_count);
    EXPECT_EQ(got.rows, want.rows);
    EXPECT_EQ(got.cols, want.cols);
    EXPECT_EQ(got.ambient_image, want.ambient_image);
    EXPECT_EQ(got.depth_image, want.depth_image);
    EXPECT_EQ(got.intensity_image, want.intensity_image);
    EXPECT_TRUE(same_points(got.pointcloud, want.pointcloud)) << "points of frame " << want.frame_id;
    EXPECT_EQ(got.packets_expected, want.packets_expected) << "frame " << want.frame_id;
    EXPECT_EQ(got.packets_received, want.packets_received) << "frame " << want.frame_id;
}

// Frame id -> packets of it lost on the way (or to damage in a file).
using Missing = std::map<uint64_t, std::vector<uint16_t>>;

// Every frame of the file, fetched, is the frame the live link delivered:
// whole as in `live`, or, for the frames in `missing`, as it delivers them
// with those packets lost. The file counts exactly those frames partial.
inline void expect_frames_as_delivered(zq::DataFile& f, const Stream& s,
                                       const std::map<uint64_t, LidarZQ::scene_t>& live, const Missing& missing) {
    EXPECT_EQ(f.stats().frames_partial, missing.size());
    for (std::size_t i = 0; i < f.size(); ++i) {
        LidarZQ::scene_t got;
        ASSERT_TRUE(f.read_scene(i, got)) << "frame " << i;
        auto m = missing.find(got.frame_id);
        if (m == missing.end()) {
            EXPECT_TRUE(got.complete()) << "frame " << got.frame_id;
            auto it = live.find(got.frame_id);
            ASSERT_NE(it, live.end()) << "frame id " << got.frame_id << " was never delivered live";
            expect_same_scene(it->second, got);
        } else {
            EXPECT_EQ(got.packets_received + m->second.size(), got.packets_expected) << "frame " << got.frame_id;
            expect_same_scene(live_frame_without(s, got.frame_id, m->second), got);
        }
    }
}

// Standard output of a shell command (empty when it cannot be started).
inline std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

}  // namespace rt
