// Writes the seed inputs of the fuzz targets that take the library's own
// formats, made with the library's encoders so that they stay valid:
//   make_fuzz_seeds SEEDS_DIR      (the source tree's fuzz/seeds)
// The files are small and committed; run it again when a format changes.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zq_discovery.h"
#include "zq_crc.h"
#include "zq_firmware.h"
#include "zq_wire.h"

namespace fs = std::filesystem;
namespace wire = zq::wire;
namespace fw = zq::fw;
using Bytes = std::vector<uint8_t>;

namespace {

fs::path root;

// Each fuzz target gets its own subdirectory under root, created on demand, and the bytes are
// written as they are, so an existing seed of the same name is replaced.
void put(const std::string& target, const std::string& name, const Bytes& b) {
    const fs::path dir = root / target;
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}
// Turns text seeds such as the .pcd files into bytes, one byte per char.
void put(const std::string& target, const std::string& name, const std::string& s) { put(target, name, Bytes(s.begin(), s.end())); }

// Joins the parts in the order given, which is how several datagrams or messages become one input.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The last byte goes into both the MAC and the device address, so devices made with different
// values differ in both fields.
zq::discovery::ip_info_t device(uint8_t last, const std::string& serial) {
    zq::discovery::ip_info_t d;
    d.mac = {0x02, 0x5a, 0x51, 0x00, 0x00, last};
    d.gateway = {192, 168, 1, 1};
    d.netmask = {255, 255, 255, 0};
    d.device_ip = {192, 168, 1, last};
    d.local_ip = {192, 168, 1, 15};
    d.device_port = 2000;
    d.local_port = 2368;
    d.serial_number = serial;
    return d;
}

void discovery() {
    const auto a = zq::discovery::encode_answer(device(10, "ZQM7A01202400001"));
    const auto b = zq::discovery::encode_answer(device(11, "ZQM6A00202400002"));
    const auto shorter = zq::discovery::encode_answer(device(12, "ZQ1"));
    put("fuzz_discovery", "answer", a);
    put("fuzz_discovery", "answer_short_serial", shorter);
    put("fuzz_discovery", "request", std::string(wire::kDiscoveryRequest, wire::kDiscoveryRequestSize));
    // Several datagrams (length byte, bytes): two devices, one heard twice, a request.
    auto rec = [](const Bytes& d) { return cat({Bytes{uint8_t(d.size())}, d}); };
    // Each record is a length byte then that many bytes, the layout the discovery target's loop
    // reads, so answer a arriving twice drives the list's Duplicate case and the request fragment
    // (its first 8 bytes only) is a datagram that should not parse as an answer.
    put("fuzz_discovery", "three_answers_one_twice",
        cat({rec(a), rec(b), rec(a), rec(Bytes(wire::kDiscoveryRequest, wire::kDiscoveryRequest + 8))}));
}

// A reply is marked by OR-ing kReplyBit into the type byte; the status defaults to Ok, so only the
// busy reply carries another.
Bytes msg(wire::MsgType t, uint32_t seq, const std::string& body, bool reply = false, wire::Status st = wire::Status::Ok) {
    return wire::encode_control(uint8_t(uint8_t(t) | (reply ? wire::kReplyBit : 0)), uint8_t(st), seq, body);
}

void control_stream() {
    using T = wire::MsgType;
    const auto hello = msg(T::Hello, 1, "");
    const auto hello_reply = msg(T::Hello, 1, R"({"serial_number":"ZQM7A01202400001"})", true);
    const auto config = msg(T::SetConfig, 2, R"({"PL_Reg":{"frame_interval":10,"sync_mode":0}})");
    const auto busy = msg(T::Run, 3, "", true, wire::Status::Busy);
    const auto event = msg(T::Event, 0, "[FirmWare] Upload Done.");
    put("fuzz_control_stream", "hello", hello);
    put("fuzz_control_stream", "session", cat({hello_reply, config, busy, event, msg(T::Bye, 4, "")}));
    // The last message cut short: its body is still on the way.
    auto cut = cat({hello, event});
    // The event's body is 23 bytes, so dropping the last 5 leaves its header whole and only part
    // of the body missing.
    cut.resize(cut.size() - 5);
    put("fuzz_control_stream", "body_pending", cut);
    auto bad = cat({hello, event});
    bad[hello.size() + 4] ^= 0xff;  // the second header's version byte
    put("fuzz_control_stream", "broken_second_header", bad);
}

void firmware() {
    Bytes payload(300);
    // A byte pattern that varies along the payload, wrapping at 256: byte 40 is 283 mod 256 = 27.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7 + 3);
    const auto rev2 = fw::make_image(2, "20240901162945", payload);
    put("fuzz_firmware_image", "good_rev2", rev2);
    put("fuzz_firmware_image", "good_rev1_empty", fw::make_image(1, "20231231235959", {}));
    auto payload_bad = rev2;
    // One payload bit flipped with the header left as made, so the header still reads but the
    // payload check must fail.
    payload_bad.back() ^= 1;
    put("fuzz_firmware_image", "payload_crc_bad", payload_bad);
    auto header_bad = rev2;
    // A header byte overwritten while the payload stays intact.
    header_bad[10] = '9';
    put("fuzz_firmware_image", "header_crc_bad", header_bad);
    auto truncated = rev2;
    // 100 bytes, fewer than the header plus the 300-byte payload.
    truncated.resize(100);
    put("fuzz_firmware_image", "truncated", truncated);
    // block_size is left at its default; only the size and CRC of the good image are set.
    fw::BeginRequest b;
    b.image_size = uint32_t(rev2.size());
    b.image_crc = zq::crc32(rev2.data(), rev2.size());
    put("fuzz_firmware_image", "begin_request", fw::encode_begin(b));
    // A data block at offset 0 holding the first 40 payload bytes.
    put("fuzz_firmware_image", "data_request", fw::encode_data(0, payload.data(), 40));
}

void pcd() {
    // WIDTH times HEIGHT equals POINTS (3 x 1), the relation the pcd target checks on every cloud
    // it reads.
    const std::string ascii =
        "# .PCD v0.7 - Point Cloud Data file format\n"
        "VERSION 0.7\nFIELDS x y z rgb\nSIZE 4 4 4 4\nTYPE F F F F\nCOUNT 1 1 1 1\n"
        "WIDTH 3\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS 3\nDATA ascii\n"
        "1000 0 0 4.2108e+06\n0 -250.5 12 4.2108e+06\n-3 4 5 0\n";
    put("fuzz_pcd", "ascii_xyzrgb.pcd", ascii);
    // A 2 x 2 organised cloud with one all-NaN point.
    const std::string organised =
        "VERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\n"
        "WIDTH 2\nHEIGHT 2\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS 4\nDATA ascii\n"
        "1 2 3\nnan nan nan\n4 5 6\n7 8 9\n";
    put("fuzz_pcd", "ascii_organised.pcd", organised);
    std::string binary =
        "VERSION 0.7\nFIELDS x y z intensity\nSIZE 4 4 4 4\nTYPE F F F F\nCOUNT 1 1 1 1\n"
        "WIDTH 2\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS 2\nDATA binary\n";
    // Two points of x, y, z and intensity, appended as raw floats in the host's byte order after
    // the header.
    const float values[8] = {1.f, 2.f, 3.f, 10.f, -1.f, -2.f, -3.f, 20.f};
    binary.append(reinterpret_cast<const char*>(values), sizeof values);
    put("fuzz_pcd", "binary_xyzi.pcd", binary);
    // Lacks the FIELDS, SIZE, TYPE and COUNT lines, so the reader should refuse it and give a
    // reason.
    put("fuzz_pcd", "no_fields.pcd", "VERSION 0.7\nWIDTH 1\nHEIGHT 1\nPOINTS 1\nDATA ascii\n1 2 3\n");
}

// The packet target reads its input as a little program (see its header):
// a few fixed programs of different lengths to start from.
void device_packets() {
    // A fixed starting state for a xorshift generator, so every run writes the same files.
    uint64_t s = 0x9e3779b97f4a7c15ull;
    for (int k = 0; k < 6; ++k) {
        // Sizes 16 << k for k = 0..5: 16, 32, 64, 128, 256 and 512 bytes.
        Bytes b(std::size_t(16) << k);
        for (auto& x : b) {
            s ^= s << 13;
            s ^= s >> 7;
            s ^= s << 17;
            // Each byte is the low byte of the state after one xorshift step.
            x = uint8_t(s);
        }
        put("fuzz_device_packets", "program_" + std::to_string(b.size()), b);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_fuzz_seeds SEEDS_DIR\n");
        // Exit status 2 for a wrong argument count, before anything is written.
        return 2;
    }
    // Sets the global root every put() writes under, so it must come before the seed writers
    // below.
    root = argv[1];
    discovery();
    control_stream();
    firmware();
    pcd();
    device_packets();
    return 0;
}
