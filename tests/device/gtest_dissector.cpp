// The Wireshark dissector (wireshark/zq_lidar.lua) run by tshark: on the
// sample recording it names, packet by packet, the frame id and packet index
// (and the calibration segments) the device library decodes from the same
// file; on a dumpcap capture of a session it decodes the discovery exchange,
// the control messages and the firmware upload.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "loopback_capture.h"
#include "recording_test_util.h"
#include "zq_data_file.h"

using namespace rt;
namespace fs = std::filesystem;

namespace {

const std::string kPlugin = std::string(QIV_SOURCE_DIR) + "/wireshark/zq_lidar.lua";
const std::string kFixture = std::string(QIV_SOURCE_DIR) + "/tests/data/zq_dumpcap_lo.pcapng";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto p = s.find(sep, start);
        out.push_back(s.substr(start, p - start));
        if (p == std::string::npos) return out;
        start = p + 1;
    }
}

std::string tshark(const std::string& file, const std::string& args) {
    return rt::run("tshark -n -r '" + file + "' -X lua_script:" + kPlugin + " " + args + " 2>/dev/null");
}

std::string hex32(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

// What the device library finds in each record of a capture, one line per
// record, in the form the tshark fields below print:
// number, type, frame id, packet index, calibration id, segment index.
std::vector<std::string> library_lines(const std::string& path) {
    const auto bytes = read_file(path);
    auto w = pcap::CaptureWalker::for_file(bytes.data(), bytes.size());
    EXPECT_TRUE(w);
    std::vector<std::string> out;
    if (!w) return out;
    uint64_t pos = w->first_offset(), skipped = 0;
    pcap::Record rec;
    std::size_t number = 0;
    for (;;) {
        const auto step = w->next(bytes.data(), 0, bytes.size(), true, pos, rec, skipped);
        if (step == pcap::Walker::Step::Skipped) continue;
        if (step != pcap::Walker::Step::Record) break;
        ++number;
        std::string line = std::to_string(number) + "\t";
        if (rec.kind == pcap::PacketKind::Udp) {
            if (auto p = wire::decode_frame_packet(rec.udp.payload, rec.udp.size)) {
                line += "0x10\t" + std::to_string(p->meta.frame_id) + "\t" + std::to_string(p->packet_index) + "\t" +
                        hex32(p->meta.calib_id) + "\t";
            } else if (auto c = wire::decode_calibration_packet(rec.udp.payload, rec.udp.size)) {
                line += "0x11\t\t\t" + hex32(c->calib_id) + "\t" + std::to_string(c->segment_index);
            } else if (wire::decode_discovery_answer(rec.udp.payload, rec.udp.size)) {
                line += "0x12\t\t\t\t";
            } else {
                line += "\t\t\t\t";
            }
        } else {
            line += "\t\t\t\t";
        }
        out.push_back(line);
    }
    return out;
}

void expect_dissector_agrees_with_library(const std::string& path) {
    const auto want = library_lines(path);
    const auto got = lines_of(tshark(path, "-T fields -e frame.number -e zq.type -e zq.frame_id -e zq.packet_index "
                                           "-e zq.calib_id -e zq.cal.segment_index"));
    ASSERT_EQ(got.size(), want.size()) << "records";
    std::size_t frames = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(got[i], want[i]) << "record " << i + 1;
        frames += want[i].find("\t0x10\t") != std::string::npos;
    }
    EXPECT_GT(frames, 0u);
}

}  // namespace

TEST(Dissector, NamesTheFrameIdAndPacketIndexTheLibraryDecodesOfTheSampleRecording) {
    if (!capture_test::have_tool("tshark")) GTEST_SKIP() << "tshark is not installed";
    std::string sample = std::string(QIV_BINARY_DIR) + "/sample/zq_sample.pcap";
    TempDir dir;
    if (!fs::exists(sample)) {
        ASSERT_EQ(std::system((std::string(ZQ_EMULATOR_PATH) + " --write-sample " + dir.path +
                               " --sample-frames 40 >/dev/null 2>&1")
                                  .c_str()),
                  0);
        sample = dir.file("zq_sample.pcap");
    }
    expect_dissector_agrees_with_library(sample);
}

TEST(Dissector, AgreesWithTheLibraryOnPcapngOfEveryByteOrderAndLinkType) {
    if (!capture_test::have_tool("tshark")) GTEST_SKIP() << "tshark is not installed";
    TempDir dir;
    Stream s = make_stream(3, 8, 16, 2, 256);
    for (const NgLayout& l : {NgLayout{true, pcap::kLinkLinuxSll2, 9}, NgLayout{false, pcap::kLinkNull, 6}}) {
        write_file(dir.file("s.pcapng"), to_pcapng(s, s.datagrams, l).bytes);
        expect_dissector_agrees_with_library(dir.file("s.pcapng"));
    }
    expect_dissector_agrees_with_library(kFixture);
}

TEST(Dissector, DecodesDiscoveryControlAndFirmwareUploadOfADumpcapCapture) {
    if (!capture_test::have_tool("tshark")) GTEST_SKIP() << "tshark is not installed";
    auto file = zq::DataFile::open(kFixture);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->calibrations().size(), 1u);
    const uint32_t calib_id = file->calibrations()[0].id();

    // Discovery: the request, and the answer with the emulator's record.
    const auto disc = lines_of(tshark(kFixture, "-Y 'zq.disc.request || zq.disc.serial' -T fields -e zq.disc.request "
                                                "-e zq.disc.serial -e zq.disc.device_ip -e zq.disc.mac"));
    ASSERT_EQ(disc.size(), 2u);
    EXPECT_EQ(disc[0], "ZQXIPREQ\t\t\t");
    const auto answer = split(disc[1], '\t');
    ASSERT_EQ(answer.size(), 4u);
    EXPECT_EQ(answer[1], "ZQM12A1250100017");
    EXPECT_EQ(answer[3].substr(0, 9), "02:5a:51:");  // the emulator's locally administered address

    // Control messages in order (several may share a segment): type, reply,
    // status, seq; texts of events.
    const auto ctl = lines_of(tshark(kFixture, "-Y zqctl -T fields -E aggregator=';' -e zqctl.type -e zqctl.reply "
                                               "-e zqctl.seq -e zqctl.text"));
    std::vector<std::string> requests, texts;
    std::map<std::string, int> replies_by_seq, requests_by_seq;
    for (const auto& l : ctl) {
        const auto f = split(l, '\t');
        ASSERT_EQ(f.size(), 4u) << l;
        const auto types = split(f[0], ';'), reply = split(f[1], ';'), seq = split(f[2], ';');
        ASSERT_EQ(types.size(), reply.size()) << l;
        for (std::size_t k = 0; k < types.size(); ++k) {
            const bool is_reply = reply[k] == "1" || reply[k] == "True";
            if (types[k] == "0x40") continue;  // events
            if (is_reply) {
                ++replies_by_seq[seq[k]];
            } else {
                requests.push_back(types[k]);
                // The emulator restarts once the image is written: the client's
                // last BYE finds the link closed and is never answered.
                if (types[k] != "0x0a") ++requests_by_seq[seq[k]];
            }
        }
        for (const auto& t : split(f[3], ';'))
            if (!t.empty()) texts.push_back(t);
    }
    // HELLO, GET_CALIBRATION, SET_CONFIG (both echoes), RUN, STOP, then the upload.
    ASSERT_GE(requests.size(), 8u);
    const std::vector<std::string> start(requests.begin(), requests.begin() + 5);
    EXPECT_EQ(start, (std::vector<std::string>{"0x01", "0x02", "0x05", "0x03", "0x04"}));
    EXPECT_NE(std::find(requests.begin(), requests.end(), "0x20"), requests.end());  // FW_BEGIN
    EXPECT_NE(std::find(requests.begin(), requests.end(), "0x21"), requests.end());  // FW_DATA
    EXPECT_NE(std::find(requests.begin(), requests.end(), "0x22"), requests.end());  // FW_END
    EXPECT_EQ(requests.back(), "0x0a");  // BYE
    for (const auto& [seq, n] : requests_by_seq) EXPECT_EQ(replies_by_seq[seq], n) << "seq " << seq << " unanswered";
    EXPECT_NE(std::find(texts.begin(), texts.end(), "[FirmWare] Upload Done."), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "[FirmWare] Memory Write Percentage = 100%"), texts.end());

    // The direction table of the GET_CALIBRATION reply is the one the UDP
    // stream carries; the firmware image's header is read from FW_DATA.
    const auto cal = lines_of(tshark(kFixture, "-Y zqctl.cal.calib_id -T fields -e zqctl.cal.calib_id -e zqctl.cal.rows "
                                               "-e zqctl.cal.cols"));
    ASSERT_EQ(cal.size(), 1u);
    EXPECT_EQ(cal[0], hex32(calib_id) + "\t16\t64");
    const auto fw = lines_of(tshark(kFixture, "-Y 'zqctl.fw.image_size || zqctl.fw.magic' -T fields "
                                              "-e zqctl.fw.image_size -e zqctl.fw.magic -e zqctl.fw.revision -e zqctl.fw.stamp"));
    ASSERT_EQ(fw.size(), 2u);
    EXPECT_EQ(fw[0], "2036\t\t\t");
    EXPECT_EQ(fw[1], "\tZQFW\t2\t20240901162945");
}
