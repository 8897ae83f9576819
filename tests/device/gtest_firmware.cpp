// Firmware: the image format, the device-side block collection, and the
// library's upload against a scripted device on loopback (its failure paths)
// and against the emulator (good, corrupt and wrong-revision images).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "LidarZQ.h"
#include "zq_crc.h"
#include "zq_firmware.h"
#include "zq_model.h"
#include "zq_transport.h"
#include "zq_wire.h"

using NAVRIX::LidarZQ;
using namespace zq;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Deterministic filler: i * 131 repeats every 256 bytes, and adding i >> 8 shifts each 256-byte
// run so long payloads do not repeat; seed gives different content of the same length.
std::vector<uint8_t> payload_of(std::size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = uint8_t(i * 131 + seed + (i >> 8));
    return p;
}

// Writes v little-endian at at, e.g. 0x01020304 as 04 03 02 01, the order the header patches below
// use.
void put_u32(std::vector<uint8_t>& d, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) d[at + i] = uint8_t(v >> (8 * i));
}

// Recomputes the header CRC, so that a spoiled field is seen for itself.
void reseal(std::vector<uint8_t>& img) { put_u32(img, 32, zq::crc32(img.data(), 32)); }

std::string temp_path(const std::string& name) {
    return "/tmp/gtest_fw_" + std::to_string(getpid()) + "_" + name;
}

std::string write_file(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string p = temp_path(name);
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return p;
}

}  // namespace

// ---- image format --------------------------------------------------------------------

TEST(FirmwareImage, BuildsAndChecksAGoodImage) {
    for (uint8_t rev : {1, 2}) {
        for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(100000)}) {
            auto img = fw::make_image(rev, "20240901162945", payload_of(n));
            ASSERT_EQ(img.size(), fw::kImageHeaderSize + n);
            fw::ImageHeader h;
            ASSERT_EQ(fw::check_image(img.data(), img.size(), &h), fw::ImageError::None) << int(rev) << " " << n;
            EXPECT_EQ(h.revision, rev);
            EXPECT_EQ(h.build_stamp, "20240901162945");
            EXPECT_EQ(h.payload_size, n);
        }
    }
    // The name carries the build stamp and the revision: BOOT_<stamp>_rev<n>.bin.
    EXPECT_EQ(fw::image_file_name(2, "20240901162945"), "BOOT_20240901162945_rev2.bin");
    EXPECT_EQ(fw::image_file_name(1, "20230828152220"), "BOOT_20230828152220_rev1.bin");
}

TEST(FirmwareImage, EverySpoiledImageIsRefusedWithItsReason) {
    // Fields the cases patch: byte 0 the magic, 4 the format version, 5 the revision, stamp digits
    // with the month at 12 and 13, the payload length at 24, and the header CRC at 32 over the
    // first 32 bytes, which reseal rewrites so a patched field is judged for itself.
    const auto good = fw::make_image(2, "20240901162945", payload_of(5000));
    using E = fw::ImageError;
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> spoil;
        E expected;
    } cases[] = {
        {"empty", [](auto& d) { d.clear(); }, E::TooShort},
        {"header cut", [](auto& d) { d.resize(fw::kImageHeaderSize - 1); }, E::TooShort},
        {"payload cut by one byte", [](auto& d) { d.pop_back(); }, E::LengthMismatch},
        {"a byte appended", [](auto& d) { d.push_back(0); }, E::LengthMismatch},
        {"payload byte flipped", [](auto& d) { d[fw::kImageHeaderSize + 1234] ^= 0x40; }, E::BadPayloadCrc},
        {"magic", [](auto& d) { d[0] = 'X'; }, E::BadMagic},
        {"format version", [](auto& d) { d[4] = 9; reseal(d); }, E::BadVersion},
        {"header byte flipped, CRC left", [](auto& d) { d[9] ^= 1; }, E::BadHeaderCrc},
        {"revision 0", [](auto& d) { d[5] = 0; reseal(d); }, E::BadRevision},
        {"revision 3", [](auto& d) { d[5] = 3; reseal(d); }, E::BadRevision},
        {"stamp with a letter", [](auto& d) { d[10] = 'x'; reseal(d); }, E::BadStamp},
        {"stamp month 13", [](auto& d) { d[12] = '1'; d[13] = '3'; reseal(d); }, E::BadStamp},
        {"payload length 2^32-1 (no wrap)", [](auto& d) { put_u32(d, 24, 0xFFFFFFFFu); reseal(d); }, E::LengthMismatch},
        {"payload length = size - header + 2^32 would wrap to equal",
         [](auto& d) { put_u32(d, 24, uint32_t(d.size() - fw::kImageHeaderSize)); put_u32(d, 28, 0); reseal(d); },
         E::BadPayloadCrc},
    };
    // Each case spoils a fresh copy of the good image. The unresealed magic case still gives
    // BadMagic, so the magic is checked before the header CRC.
    for (const auto& c : cases) {
        auto d = good;
        c.spoil(d);
        EXPECT_EQ(fw::check_image(d.data(), d.size()), c.expected) << c.what << ": " << fw::image_error_text(fw::check_image(d.data(), d.size()));
    }
    // An all-zero buffer one byte over the maximum is refused for its size.
    std::vector<uint8_t> huge(fw::kMaxImageSize + 1, 0);
    EXPECT_EQ(fw::check_image(huge.data(), huge.size()), E::TooLarge);
}

TEST(FirmwareImage, MakerRefusesBadRevisionsAndStamps) {
    // Revisions outside 1..2 give an empty image.
    EXPECT_TRUE(fw::make_image(0, "20240901162945", {}).empty());
    EXPECT_TRUE(fw::make_image(3, "20240901162945", {}).empty());
    // Stamps are YYYYMMDDhhmmss: 13 or 15 characters, a letter, month 13, day 00, hour 24, minute
    // 60, second 60 and an empty stamp are all refused.
    for (const char* stamp : {"2024090116294", "202409011629450", "2024090116294x", "20241301162945", "20240900162945",
                              "20240901242945", "20240901166045", "20240901162960", ""})
        EXPECT_TRUE(fw::make_image(1, stamp, {}).empty()) << stamp;
    // The last second of a year is accepted, so month 12, day 31, 23:59:59 are within bounds.
    EXPECT_FALSE(fw::make_image(1, "20231231235959", {}).empty());
}

// The revision comes from the character at index 6: '0' gives 1, '1' gives 2, '2' and serials too
// short give 0; "ABCDEF1" also reads '1' and so gives 2.
TEST(FirmwareImage, SerialNumberSeventhCharacterSelectsTheRevision) {
    struct {
        const char* sn;
        uint8_t rev;
    } cases[] = {{"ZQM7A00202400001", 1}, {"ZQM7A01202400001", 2}, {"ZQM7A02202400001", 0},
                 {"ZQM7A0", 0},           {"", 0},                 {"ABCDEF1", 2}};
    for (const auto& c : cases) EXPECT_EQ(zq::model::hardware_revision(c.sn), c.rev) << c.sn;
}

TEST(FirmwareTexts, MatchTheAcknowledgementPrefixesTheViewerParses) {
    EXPECT_EQ(std::string(fw::kProgressPrefix).size(), 37u);
    EXPECT_EQ(std::string(fw::kUploadFail).size(), 25u);
    EXPECT_EQ(std::string(fw::kUploadDone).size(), 23u);
    for (int v : {-1, 0, 7, 45, 100}) {
        const std::string t = fw::progress_text(v);
        // The viewer's rule: the text after the 37-character prefix, last character dropped.
        const std::string num = t.substr(37, t.size() - 37 - 1);
        EXPECT_EQ(std::stoi(num), v) << t;
        EXPECT_EQ(t.back(), '%');
    }
    EXPECT_EQ(fw::progress_text(-1), "[FirmWare] Memory Write Percentage = -1%");
    // A note must not be mistaken for any of the three.
    const std::string note = fw::note_text("FW_Upload_Fail Upload Done.");
    for (const char* p : {fw::kProgressPrefix, fw::kUploadFail, fw::kUploadDone})
        EXPECT_NE(note.compare(0, std::strlen(p), p), 0) << p;
}

// ---- block collection on the device side ---------------------------------------------

TEST(ImageReceiver, CollectsInOrderAndRefusesGapsOverlapsAndOverflow) {
    using R = fw::ImageReceiver::Result;
    // With 16384-byte blocks the image takes two full blocks and a shorter last one at offset
    // 32768.
    const auto img = fw::make_image(1, "20230828152220", payload_of(40000));
    fw::BeginRequest b{uint32_t(img.size()), zq::crc32(img.data(), img.size()), 16384};
    fw::ImageReceiver rx;
    EXPECT_EQ(rx.data(0, img.data(), 10), R::NotStarted);
    ASSERT_EQ(rx.begin(b), R::Ok);
    // Nothing has arrived yet, so a block at 16384 leaves a gap; only the next expected offset is
    // taken.
    EXPECT_EQ(rx.data(16384, img.data() + 16384, 16384), R::OutOfOrder) << "gap";
    EXPECT_EQ(rx.data(0, img.data(), 16385), R::BadRequest) << "block larger than announced";
    EXPECT_EQ(rx.data(0, img.data(), 0), R::BadRequest) << "empty block";
    ASSERT_EQ(rx.data(0, img.data(), 16384), R::Ok);
    EXPECT_EQ(rx.data(0, img.data(), 16384), R::OutOfOrder) << "overlap";
    // finish before the announced size has arrived reports LengthMismatch.
    EXPECT_EQ(fw::ImageError::LengthMismatch, rx.finish(nullptr)) << "incomplete";
    ASSERT_EQ(rx.data(16384, img.data() + 16384, 16384), R::Ok);
    const uint32_t rest = uint32_t(img.size()) - 32768;
    std::vector<uint8_t> over(img.begin() + 32768, img.end());
    over.push_back(0);
    // One byte past the announced size is refused as Overflow and not kept: the right last block
    // is then accepted at the same offset.
    EXPECT_EQ(rx.data(32768, over.data(), over.size()), R::Overflow);
    ASSERT_EQ(rx.data(32768, img.data() + 32768, rest), R::Ok);
    fw::ImageHeader h;
    // With all bytes in, finish checks the whole image and fills h from its header.
    EXPECT_EQ(rx.finish(&h), fw::ImageError::None);
    EXPECT_EQ(h.revision, 1);
    EXPECT_EQ(rx.image(), img);

    // The whole-image CRC announced at the start must match what came.
    fw::BeginRequest wrong = b;
    wrong.image_crc ^= 1;
    // begin starts a new collection even after a finished one.
    ASSERT_EQ(rx.begin(wrong), R::Ok);
    for (uint32_t off = 0; off < img.size(); off += 16384)
        ASSERT_EQ(rx.data(off, img.data() + off, std::min<std::size_t>(16384, img.size() - off)), R::Ok);
    // The blocks are all correct but the announced whole-image CRC differs by one bit, reported as
    // BadPayloadCrc.
    EXPECT_EQ(rx.finish(nullptr), fw::ImageError::BadPayloadCrc);

    // Fields are image size, image CRC and block size; an oversize image, a zero block size and a
    // block over kMaxBlockSize are refused.
    EXPECT_EQ(rx.begin({fw::kMaxImageSize + 1, 0, 16384}), R::TooLarge);
    EXPECT_EQ(rx.begin({100, 0, 0}), R::BadRequest);
    EXPECT_EQ(rx.begin({100, 0, fw::kMaxBlockSize + 1}), R::BadRequest);
}

TEST(FirmwareExchange, BeginAndDataBodiesRoundTrip) {
    fw::BeginRequest b{123456, 0xDEADBEEF, 16384};
    auto e = fw::encode_begin(b);
    auto back = fw::decode_begin(e.data(), e.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->image_size, 123456u);
    EXPECT_EQ(back->image_crc, 0xDEADBEEFu);
    EXPECT_EQ(back->block_size, 16384u);
    EXPECT_FALSE(fw::decode_begin(e.data(), e.size() - 1));
    EXPECT_FALSE(fw::decode_begin(nullptr, 12));

    const uint8_t bytes[] = {1, 2, 3};
    // A data body is the block's offset followed by its bytes; the scripted device below strips
    // the first 4 bytes as that offset.
    auto dd = fw::encode_data(70000, bytes, 3);
    uint32_t off = 0;
    const uint8_t* p = nullptr;
    std::size_t n = 0;
    ASSERT_TRUE(fw::decode_data(dd.data(), dd.size(), off, p, n));
    EXPECT_EQ(off, 70000u);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(p[2], 3);
    // Three bytes cannot hold the 4-byte offset.
    EXPECT_FALSE(fw::decode_data(dd.data(), 3, off, p, n));
}

// ---- the library's upload against a scripted device ----------------------------------

namespace {

// Collects acknowledgement texts; waits for them with a time limit.
struct Acks {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> texts;

    // A plain function for the library's registration: user carries the Acks object, and each text
    // is appended under the lock before waking waiters.
    static void callback(void* user, std::string text) {
        auto* a = static_cast<Acks*>(user);
        std::lock_guard<std::mutex> l(a->m);
        a->texts.push_back(std::move(text));
        a->cv.notify_all();
    }
    // Counts texts beginning with p; compare over p.size() characters also handles texts shorter
    // than p.
    int count_prefix(const std::string& p) {
        std::lock_guard<std::mutex> l(m);
        int n = 0;
        for (auto& t : texts) n += t.compare(0, p.size(), p) == 0;
        return n;
    }
    // The predicate is tested before blocking, so a text that came earlier counts; false only when
    // the limit passes without a match.
    bool wait_prefix(const std::string& p, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, limit, [&] {
            for (auto& t : texts)
                if (t.compare(0, p.size(), p) == 0) return true;
            return false;
        });
    }
    // Parses each progress text by the viewer's rule, the number between the prefix and the final
    // '%', e.g. "= 25%" gives 25.
    std::vector<int> progress() {
        std::lock_guard<std::mutex> l(m);
        std::vector<int> v;
        const std::string p = fw::kProgressPrefix;
        for (auto& t : texts)
            if (t.compare(0, p.size(), p) == 0) v.push_back(std::stoi(t.substr(p.size(), t.size() - p.size() - 1)));
        return v;
    }
    std::string dump() {
        std::lock_guard<std::mutex> l(m);
        std::string s;
        for (auto& t : texts) s += t + "\n";
        return s;
    }
};

// A device on 127.0.0.1 that answers the connection handshake and pings, and
// hands every firmware message to a script.
class ScriptedDevice {
public:
    struct Conn {
        tcp::socket sock;
        ScriptedDevice* dev;
        void event(const std::string& text) { send(uint8_t(wire::MsgType::Event), 0, 0, text); }
        // A reply sets the reply bit on the request's type and echoes its sequence number so the
        // library can pair it with its request.
        void reply(const wire::ControlHeader& h, wire::Status st, const std::string& body = std::string()) {
            send(uint8_t(h.type | wire::kReplyBit), uint8_t(st), h.seq, body);
        }
        // Write errors are ignored, since the library may already have dropped the connection.
        void send(uint8_t type, uint8_t status, uint32_t seq, const std::string& body) {
            auto b = wire::encode_control(type, status, seq, body);
            boost::system::error_code ig;
            asio::write(sock, asio::buffer(b), ig);
        }
        // Ends the connection from the serving thread (the script gave up).
        void close() {
            std::lock_guard<std::mutex> l(dev->m_);
            boost::system::error_code ig;
            sock.shutdown(tcp::socket::shutdown_both, ig);
            sock.close(ig);
        }
    };
    // Returns false to stop serving the connection.
    using Script = std::function<bool(Conn&, const wire::ControlHeader&, const std::vector<uint8_t>&)>;

    // Binding port 0 lets the system pick a free port, read back before the serving thread starts.
    explicit ScriptedDevice(Script fw) : fw_(std::move(fw)) {
        acc_.open(tcp::v4());
        acc_.set_option(tcp::acceptor::reuse_address(true));
        acc_.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        acc_.listen();
        port_ = acc_.local_endpoint().port();
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedDevice() {
        // stop_ is set first so the serving thread returns once its blocked accept or read wakes.
        stop_ = true;
        boost::system::error_code ig;
        bool connected;
        {
            // The serving thread owns the socket and may be blocked reading it:
            // only shut it down here (that wakes the read); the socket is closed
            // once that thread has ended.
            std::lock_guard<std::mutex> l(m_);
            connected = conn_ != nullptr;
            // ::shutdown on the native handle wakes the blocked read_some with an error without
            // closing a socket the other thread is using.
            if (connected && conn_->sock.is_open()) ::shutdown(conn_->sock.native_handle(), SHUT_RDWR);
        }
        // With no client the thread is blocked in accept; a throwaway connection lets it return,
        // and serve then sees stop_ and ends.
        if (!connected) {
            // Nobody came: wake the blocking accept with a connection of our own.
            asio::io_context io;
            tcp::socket s(io);
            s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), uint16_t(port_)), ig);
            thread_.join();
        } else {
            thread_.join();
        }
        // The acceptor is closed only after the thread has ended, since serve uses it.
        acc_.close(ig);
    }
    int port() const { return port_; }
    // The image as it came in FwData blocks, and the largest block (read by
    // the test while the serving thread may still run).
    std::vector<uint8_t> received() {
        std::lock_guard<std::mutex> l(m_);
        return received_;
    }
    std::size_t largest_block() {
        std::lock_guard<std::mutex> l(m_);
        return largest_block_;
    }

private:
    // Serves exactly one connection; a test builds a new device for each client.
    void serve() {
        boost::system::error_code ec;
        tcp::socket s(io_);
        acc_.accept(s, ec);
        if (ec) return;
        {
            std::lock_guard<std::mutex> l(m_);
            conn_ = std::make_unique<Conn>(Conn{std::move(s), this});
        }
        // A connection accepted after stop_ was set is the destructor's wake-up connection.
        if (stop_) return;
        Conn& c = *conn_;
        wire::ControlStreamParser parser;
        std::array<uint8_t, 65536> buf;
        while (!stop_) {
            // read_some blocks; any error, including end of stream and the destructor's shutdown,
            // ends serving.
            std::size_t n = c.sock.read_some(asio::buffer(buf), ec);
            if (ec) return;
            // Bytes may come split or several messages at once, so the parser buffers them and
            // next yields each complete message.
            parser.feed(buf.data(), n);
            while (auto msg = parser.next()) {
                const auto& h = msg->header;
                switch (wire::MsgType(h.type)) {
                case wire::MsgType::Hello:
                    // The seventh character '1' makes this a revision 2 device.
                    c.reply(h, wire::Status::Ok, nlohmann::json{{"serial_number", "ZQM7A01202400001"}}.dump());
                    break;
                case wire::MsgType::GetCalibration: {
                    // A minimal 2 x 2 direction table, answered so the client's connect can
                    // finish.
                    wire::Calibration cal;
                    cal.rows = 2;
                    cal.cols = 2;
                    cal.row_elevation_deg = {1.f, -1.f};
                    cal.row_azimuth_offset_deg = {0.f, 0.f};
                    cal.col_azimuth_deg = {1.f, -1.f};
                    auto blob = wire::encode_calibration_blob(cal);
                    c.reply(h, wire::Status::Ok, std::string(blob.begin(), blob.end()));
                    break;
                }
                case wire::MsgType::FwBegin:
                case wire::MsgType::FwData:
                case wire::MsgType::FwEnd:
                case wire::MsgType::FwAbort:
                    // Only the bytes after the 4-byte offset are kept, appended in arrival order
                    // whatever their offset; this runs before the script, so a block whose script
                    // then drops the link is still counted.
                    if (wire::MsgType(h.type) == wire::MsgType::FwData && msg->body.size() >= 4) {
                        std::lock_guard<std::mutex> l(m_);
                        received_.insert(received_.end(), msg->body.begin() + 4, msg->body.end());
                        largest_block_ = std::max(largest_block_, msg->body.size() - 4);
                    }
                    // A false from the script closes the connection at once, which the library
                    // sees as a lost link.
                    if (!fw_(c, h, msg->body)) {
                        c.close();
                        return;
                    }
                    break;
                default:
                    c.reply(h, wire::Status::Ok);
                }
            }
        }
    }
    Script fw_;
    // io_ is declared before acc_ because acc_ is built from it and members are initialised in
    // declaration order.
    asio::io_context io_;
    tcp::acceptor acc_{io_};
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    // Guards conn_, received_, largest_block_ and the socket's shutdown and close across the two
    // threads.
    std::mutex m_;
    std::unique_ptr<Conn> conn_;
    std::vector<uint8_t> received_;
    std::size_t largest_block_ = 0;
};

// The upload as a well-behaved device runs it.
bool well_behaved(ScriptedDevice::Conn& c, const wire::ControlHeader& h, const std::vector<uint8_t>&) {
    switch (wire::MsgType(h.type)) {
    case wire::MsgType::FwBegin:
        // Progress -1 goes out before the begin reply, so it is the first progress the library
        // relays.
        c.event(fw::progress_text(-1));
        c.reply(h, wire::Status::Ok);
        break;
    case wire::MsgType::FwEnd:
        // After FwEnd the reply comes first, then 0, 25, 50, 75, 100 and the done text, giving the
        // -1, 0, 25, 50, 75, 100 the upload test expects.
        c.reply(h, wire::Status::Ok);
        for (int p = 0; p <= 100; p += 25) c.event(fw::progress_text(p));
        c.event(fw::kUploadDone);
        break;
    default:
        c.reply(h, wire::Status::Ok);
    }
    return true;
}

struct Connected {
    // acks is declared before lidar, so lidar is destroyed first and cannot call into a destroyed
    // Acks.
    Acks acks;
    LidarZQ lidar;
    explicit Connected(int port) {
        // Registered before connecting so no text from the connection is missed.
        lidar.register_ack_callback(&Acks::callback, &acks);
        ok = lidar.connect({"127.0.0.1", port}, {"127.0.0.1", 0});
    }
    bool ok = false;
};

}  // namespace

TEST(FirmwareUpload, RefusesAtOnceWhatCannotStart) {
    const std::string img = write_file("ok.bin", fw::make_image(2, "20240901162945", payload_of(100)));
    {
        Acks acks;
        LidarZQ lidar;
        lidar.register_ack_callback(&Acks::callback, &acks);
        // A null or empty path, a missing file, a directory, and a good file with no device are
        // all refused by return value.
        EXPECT_FALSE(lidar.tcp_fw_upload(nullptr));
        EXPECT_FALSE(lidar.tcp_fw_upload(""));
        EXPECT_FALSE(lidar.tcp_fw_upload("/nonexistent/BOOT_20240901162945_rev2.bin"));
        EXPECT_FALSE(lidar.tcp_fw_upload("/tmp")) << "a directory is no file";
        EXPECT_FALSE(lidar.tcp_fw_upload(img.c_str())) << "no device connected";
        // Leaves time for any late text: a refused start reports only by its return value.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(acks.count_prefix(fw::kUploadFail), 0) << "a refused start has no outcome text";
    }
    std::remove(img.c_str());
}

TEST(FirmwareUpload, SendsTheWholeFileAndRelaysTheDevicesTextsInOrder) {
    ScriptedDevice dev(well_behaved);
    Connected c(dev.port());
    ASSERT_TRUE(c.ok);
    // Not a valid image on purpose: the library sends whatever file it is given; the device judges.
    const auto bytes = payload_of(100000, 7);
    const std::string path = write_file("any.bin", bytes);
    ASSERT_TRUE(c.lidar.tcp_fw_upload(path.c_str()));
    // A second upload while one runs is refused.
    EXPECT_FALSE(c.lidar.tcp_fw_upload(path.c_str())) << "one upload at a time";
    ASSERT_TRUE(c.acks.wait_prefix(fw::kUploadDone, 5s)) << c.acks.dump();
    // Waits past the done text so a late or doubled text would be counted below.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(c.acks.progress(), (std::vector<int>{-1, 0, 25, 50, 75, 100}));
    EXPECT_EQ(c.acks.count_prefix(fw::kUploadDone), 1);
    EXPECT_EQ(c.acks.count_prefix(fw::kUploadFail), 0) << c.acks.dump();
    EXPECT_EQ(dev.received(), bytes);
    // The device got the file's bytes in order, in blocks no larger than the library's default.
    EXPECT_LE(dev.largest_block(), fw::kDefaultBlockSize);
    // A second upload may start once the first has ended.
    EXPECT_TRUE(c.lidar.tcp_fw_upload(path.c_str()));
    ASSERT_TRUE(c.acks.wait_prefix(fw::kUploadDone, 5s));
    std::remove(path.c_str());
}

TEST(FirmwareUpload, EveryFailureEndsInExactlyOneFailText) {
    struct Case {
        const char* what;
        ScriptedDevice::Script script;
    } cases[] = {
        {"start refused",
         [](ScriptedDevice::Conn& c, const wire::ControlHeader& h, const std::vector<uint8_t>&) {
             // Every firmware request, from FwBegin on, is answered Busy.
             c.reply(h, wire::Status::Busy, "writing another image");
             return true;
         }},
        {"image refused; the device says so itself",
         [](ScriptedDevice::Conn& c, const wire::ControlHeader& h, const std::vector<uint8_t>& b) {
             // The device sends its own note and fail text before refusing FwEnd; the library must
             // not add a second fail text.
             if (wire::MsgType(h.type) != wire::MsgType::FwEnd) return well_behaved(c, h, b);
             c.event(fw::note_text("image is for revision 1"));
             c.event(fw::kUploadFail);
             c.reply(h, wire::Status::InvalidValue, "wrong hardware revision");
             return true;
         }},
        {"block refused without a text",
         [](ScriptedDevice::Conn& c, const wire::ControlHeader& h, const std::vector<uint8_t>& b) {
             // Each data block is refused with an error status and no text, so the fail text must
             // come from the library.
             if (wire::MsgType(h.type) != wire::MsgType::FwData) return well_behaved(c, h, b);
             c.reply(h, wire::Status::InvalidValue, "out of order");
             return true;
         }},
        {"connection dropped in the middle of the blocks",
         [](ScriptedDevice::Conn& c, const wire::ControlHeader& h, const std::vector<uint8_t>& b) {
             // The static counter is reset at FwBegin; false at the third block closes the link
             // mid-transfer.
             static int blocks = 0;
             if (wire::MsgType(h.type) == wire::MsgType::FwBegin) blocks = 0;
             if (wire::MsgType(h.type) == wire::MsgType::FwData && ++blocks == 3) return false;
             return well_behaved(c, h, b);
         }},
        {"connection dropped while writing, before any outcome",
         [](ScriptedDevice::Conn& c, const wire::ControlHeader& h, const std::vector<uint8_t>& b) {
             // FwEnd is accepted and one progress text sent, then the link drops with no outcome
             // text.
             if (wire::MsgType(h.type) != wire::MsgType::FwEnd) return well_behaved(c, h, b);
             c.reply(h, wire::Status::Ok);
             c.event(fw::progress_text(10));
             return false;
         }},
        {"the device fails while writing",
         [](ScriptedDevice::Conn& c, const wire::ControlHeader& h, const std::vector<uint8_t>& b) {
             // The device accepts FwEnd and afterwards reports the failure itself.
             if (wire::MsgType(h.type) != wire::MsgType::FwEnd) return well_behaved(c, h, b);
             c.reply(h, wire::Status::Ok);
             c.event(fw::progress_text(30));
             c.event(fw::kUploadFail);
             return true;
         }},
    };
    const std::string path = write_file("fail.bin", payload_of(60000));
    for (auto& k : cases) {
        ScriptedDevice dev(k.script);
        Connected c(dev.port());
        ASSERT_TRUE(c.ok) << k.what;
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(c.lidar.tcp_fw_upload(path.c_str())) << k.what;
        ASSERT_TRUE(c.acks.wait_prefix(fw::kUploadFail, 10s)) << k.what << "\n" << c.acks.dump();
        // The fail text must come well inside the 10 s wait, so no case may hang on a long
        // timeout.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s) << k.what;
        std::this_thread::sleep_for(1500ms);  // anything late would show now
        // Exactly one fail text and no done text in every case, whoever reported the failure.
        EXPECT_EQ(c.acks.count_prefix(fw::kUploadFail), 1) << k.what << "\n" << c.acks.dump();
        EXPECT_EQ(c.acks.count_prefix(fw::kUploadDone), 0) << k.what;
    }
    std::remove(path.c_str());
}

TEST(FirmwareUpload, DestroyingTheObjectMidUploadReturnsPromptlyAndStaysQuiet) {
    // On FwEnd the device accepts, reports 5 % and then stays silent with the connection open.
    ScriptedDevice dev([&](ScriptedDevice::Conn& c, const wire::ControlHeader& h, const std::vector<uint8_t>& b) {
        if (wire::MsgType(h.type) != wire::MsgType::FwEnd) return well_behaved(c, h, b);
        c.reply(h, wire::Status::Ok);
        c.event(fw::progress_text(5));
        return true;  // and then silence while "writing": no outcome
    });
    Acks acks;
    const std::string path = write_file("quiet.bin", payload_of(50000));
    {
        LidarZQ lidar;
        lidar.register_ack_callback(&Acks::callback, &acks);
        ASSERT_TRUE(lidar.connect({"127.0.0.1", dev.port()}, {"127.0.0.1", 0}));
        ASSERT_TRUE(lidar.tcp_fw_upload(path.c_str()));
        // Waiting for that text puts the upload in its writing phase before teardown.
        ASSERT_TRUE(acks.wait_prefix(fw::progress_text(5), 5s)) << acks.dump();
        const auto t0 = std::chrono::steady_clock::now();
        lidar.stop();
        // The main window's order: stop, disconnect, destroy.
        lidar.disconnect();
        // stop and disconnect must return within 3 s although the device never answers.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    }
    const std::size_t after = acks.dump().size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(acks.dump().size(), after) << "no callback after the object is gone";
    // Teardown may report the interrupted upload as failed once, or not at all.
    EXPECT_LE(acks.count_prefix(fw::kUploadFail), 1);
    std::remove(path.c_str());
}

// ---- against the emulator -------------------------------------------------------------

#ifdef ZQ_EMULATOR_PATH
#include "emulator_process.h"

namespace {

// The firmware version a device reports when a client says hello.
std::string reported_firmware(int port) {
    // A bare transport whose handlers discard frames and texts, used only to read the hello reply.
    zq::Transport t([](LidarZQ::scene_t&) {}, [](const std::string&) {});
    std::string error;
    // Failure comes back as text starting "unreachable", which the restart loop below tests for.
    if (!t.open("127.0.0.1", port, "127.0.0.1", 0, &error)) return "unreachable: " + error;
    const auto& info = t.device_info();
    // "?" when the device info has no firmware string.
    std::string v = info.contains("firmware") && info["firmware"].is_string() ? info["firmware"].get<std::string>() : "?";
    t.close();
    return v;
}

}  // namespace

TEST(EmulatorFirmware, RefusesSpoiledAndForeignImagesAndInstallsAGoodOne) {
    const int port = 2310;
    const std::string dir = zqtest::state_dir("fw", "127.0.0.1", port, "127.0.0.1", 2311);
    // The serial makes the emulator a revision 2 device; its state folder keeps the installed
    // version across its restart.
    zqtest::EmulatorProcess emu({"--ip", "127.0.0.1", "--port", std::to_string(port), "--data-port", "0", "--serial",
                           "ZQM7A01202400001", "--state", dir});
    ASSERT_TRUE(emu.ok());
    const std::string before = reported_firmware(port);

    const auto good = fw::make_image(2, "20240901162945", payload_of(200000, 3));
    auto corrupt = good;
    corrupt[fw::kImageHeaderSize + 777] ^= 0x10;
    auto truncated = good;
    truncated.pop_back();
    auto rev1 = fw::make_image(1, "20240901162945", payload_of(200000, 3));
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* reason;  // in the note before the failure
    } cases[] = {
        {"payload corrupt", corrupt, "payload corrupt"},
        {"one byte short", truncated, "does not match its header"},
        {"image for revision 1 on a revision 2 device", rev1, "revision 1"},
        {"not an image", payload_of(5000), "not a firmware image"},
    };
    for (auto& c : cases) {
        const std::string path = write_file("emu.bin", c.bytes);
        // Each case has its own connection and Acks, so texts from one case are not counted in the
        // next.
        Connected k(port);
        ASSERT_TRUE(k.ok) << c.what;
        ASSERT_TRUE(k.lidar.tcp_fw_upload(path.c_str())) << c.what;
        ASSERT_TRUE(k.acks.wait_prefix(fw::kUploadFail, 10s)) << c.what << "\n" << k.acks.dump();
        std::this_thread::sleep_for(200ms);
        // Only the -1 progress: each image is refused before any writing progress.
        EXPECT_EQ(k.acks.progress(), std::vector<int>{-1}) << c.what;
        EXPECT_NE(k.acks.dump().find(c.reason), std::string::npos) << c.what << "\n" << k.acks.dump();
        EXPECT_EQ(k.acks.count_prefix(fw::kUploadFail), 1) << c.what;
        EXPECT_EQ(k.acks.count_prefix(fw::kUploadDone), 0) << c.what;
        std::remove(path.c_str());
    }
    EXPECT_EQ(reported_firmware(port), before) << "a refused image changes nothing";

    const std::string path = write_file("BOOT_20240901162945_rev2.bin", good);
    {
        Connected k(port);
        ASSERT_TRUE(k.ok);
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(k.lidar.tcp_fw_upload(path.c_str()));
        ASSERT_TRUE(k.acks.wait_prefix(fw::kUploadDone, 15s)) << k.acks.dump();
        const auto took = std::chrono::steady_clock::now() - t0;
        // The emulator is expected to take more than 2 s, reporting progress as it writes.
        EXPECT_GT(took, 2s) << "written with progress over a few seconds";
        std::vector<int> want{-1};
        // Expected progress: -1, then 0 to 100 in steps of 5, 22 values in all.
        for (int p = 0; p <= 100; p += 5) want.push_back(p);
        EXPECT_EQ(k.acks.progress(), want);
        EXPECT_EQ(k.acks.count_prefix(fw::kUploadFail), 0) << k.acks.dump();
        // The device restarts: the link drops.
        EXPECT_TRUE(k.acks.wait_prefix("[ZQ] Connection to the device lost", 5s)) << k.acks.dump();
    }
    // Back after the restart, with the new version, kept in its state folder.
    std::string now;
    // Polls up to 30 times 200 ms while the device restarts; rfind at position 0 tests for the
    // "unreachable" prefix.
    for (int i = 0; i < 30; ++i) {
        now = reported_firmware(port);
        if (now.rfind("unreachable", 0) != 0) break;
        std::this_thread::sleep_for(200ms);
    }
    // The version reads as the image's stamp followed by its revision, and the same text is kept
    // in the state file.
    EXPECT_EQ(now, "20240901162945 rev2");
    std::ifstream kept(dir + "/zq_firmware.json");
    std::string text((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("20240901162945 rev2"), std::string::npos);
    std::remove(path.c_str());
}
#endif
