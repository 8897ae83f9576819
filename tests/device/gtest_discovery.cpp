// Discovery: the answer parser, the device list, the broadcast addresses and
// the UDP channel, against responders in this process and against emulators.
//
// The socket tests broadcast (255.255.255.255 and every interface's broadcast
// address): they run only where loopback is the only interface, i.e. inside
// netns-run, and skip themselves anywhere else.
#include <gtest/gtest.h>


#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <boost/asio.hpp>

#include "LidarZQ.h"
#include "zq_discovery.h"
#include "zq_wire.h"

using NAVRIX::LidarZQ;
using namespace zq;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::udp;

namespace {

LidarZQ::ip_info_t make_info(uint8_t n, const std::string& sn = "") {
    LidarZQ::ip_info_t i;
    i.mac = {0x00, 0x1A, 0x2B, 0x3C, uint8_t(n >> 8), uint8_t(n)};
    i.gateway = {192, 168, 1, 1};
    i.netmask = {255, 255, 255, 0};
    i.device_ip = {192, 168, 1, uint8_t(10 + n)};
    i.local_ip = {192, 168, 1, 15};
    i.device_port = uint16_t(2000 + n);
    i.local_port = 2000;
    i.serial_number = sn.empty() ? "ZQM7A01202400" + std::to_string(100 + n) : sn;
    return i;
}

// Compares field by field, covering every field the answer codec carries. A round trip that loses
// or changes any one of them fails.
bool same(const LidarZQ::ip_info_t& a, const LidarZQ::ip_info_t& b) {
    return a.mac == b.mac && a.gateway == b.gateway && a.netmask == b.netmask && a.device_ip == b.device_ip &&
           a.local_ip == b.local_ip && a.device_port == b.device_port && a.local_port == b.local_port &&
           a.serial_number == b.serial_number;
}

// Broadcasting is only allowed where nothing but loopback exists.
bool isolated() {
    // Returns false as soon as any interface is up and not loopback. An empty interface list
    // counts as isolated.
    for (const auto& i : discovery::local_interfaces())
        if (i.up && !i.loopback) return false;
    return true;
}

// GTEST_SKIP returns from the function it appears in, so this has to be a macro used directly in
// the test body rather than a helper function. The do/while(0) wrapper makes it behave as a single
// statement after an if.
#define REQUIRE_ISOLATED_NETWORK()                                                                      \
    do {                                                                                                \
        if (!isolated()) GTEST_SKIP() << "broadcasts: run this test inside netns-run (loopback only)"; \
    } while (0)

// A stand-in device on the discovery port: for every request it sends the
// datagrams its script returns, after `delay`.
class Responder {
public:
    using Script = std::function<std::vector<std::vector<uint8_t>>()>;
    // The first receive() must be queued before io_.run() starts, or run() would find no work and
    // return at once. reuse_address lets two Responders in one test share the discovery port.
    Responder(Script script, std::chrono::milliseconds delay = 0ms) : script_(std::move(script)), delay_(delay) {
        sock_.open(udp::v4());
        sock_.set_option(asio::socket_base::reuse_address(true));
        sock_.bind(udp::endpoint(asio::ip::address_v4::any(), wire::kDefaultDiscoveryPort));
        receive();
        thread_ = std::thread([this] { io_.run(); });
    }
    // The close is posted so that it runs on the io thread rather than alongside a handler that is
    // using sock_. join() must finish before the members are destroyed, because the thread uses
    // this.
    ~Responder() {
        asio::post(io_, [this] { sock_.close(); });
        io_.stop();
        thread_.join();
    }
    // Counts only datagrams that is_request accepted. It is atomic because the io thread
    // increments it while the test thread reads it.
    int requests() const { return requests_.load(); }

private:
    // Requests are handled entirely inside the completion handler on the io thread. The delay
    // therefore also holds back the next receive, and it is what sets the arrival order between
    // two responders. Replies go to from_, the sender of the request. Send errors are ignored.
    // Pacing example: the flood script's 800 datagrams get a 1 ms pause after every 16th, 50
    // pauses in all.
    void receive() {
        sock_.async_receive_from(asio::buffer(buf_), from_, [this](boost::system::error_code ec, std::size_t n) {
            if (ec) return;
            if (discovery::is_request(buf_.data(), n)) {
                ++requests_;
                if (delay_.count()) std::this_thread::sleep_for(delay_);
                int sent = 0;
                for (const auto& d : script_()) {
                    boost::system::error_code ig;
                    sock_.send_to(asio::buffer(d), from_, 0, ig);
                    // Paced, so that a long script does not overrun the receiver's socket buffer.
                    if (++sent % 16 == 0) std::this_thread::sleep_for(1ms);
                }
            }
            // The receive is re-armed after every datagram, including ones that are not requests.
            // Only an error, such as the one the destructor's close() causes, ends the chain.
            receive();
        });
    }
    Script script_;
    std::chrono::milliseconds delay_;
    asio::io_context io_;
    udp::socket sock_{io_};
    udp::endpoint from_;
    // Bounds how much of one incoming datagram is read per receive.
    std::array<uint8_t, 2048> buf_{};
    std::thread thread_;
    std::atomic<int> requests_{0};
};

// The records are captured by copy and re-encoded for every request. A record that encode_answer
// refuses would go out as an empty datagram.
Responder::Script answers(std::vector<LidarZQ::ip_info_t> infos) {
    return [infos] {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& i : infos) out.push_back(discovery::encode_answer(i));
        return out;
    };
}

// The discovery the way the main window runs it: five requests 200 ms apart.
void run_requests(discovery::Channel& ch, int count = 5, std::chrono::milliseconds gap = 200ms) {
    // Each send is followed by a wait, so the answers to the last request have time to arrive
    // before the caller reads devices(). With the defaults this takes about one second.
    for (int i = 0; i < count; ++i) {
        ch.send(wire::kDiscoveryRequest);
        std::this_thread::sleep_for(gap);
    }
}

}  // namespace

// ---- answer codec --------------------------------------------------------------------

TEST(DiscoveryAnswer, RoundTripsEveryField) {
    auto info = make_info(3, "ZQM6B11234567890");  // 16 characters: no terminator in the field
    auto bytes = discovery::encode_answer(info);
    ASSERT_EQ(bytes.size(), wire::kDiscoveryAnswerSize);
    auto back = discovery::parse_answer(bytes.data(), bytes.size());
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(same(*back, info));
    // make_info(3) puts 3 in the MAC's last byte and 2000 + 3 in the device port.
    EXPECT_EQ(back->mac, (std::vector<uint8_t>{0x00, 0x1A, 0x2B, 0x3C, 0x00, 0x03}));
    EXPECT_EQ(back->device_port, 2003);
}

// Each case spoils its own copy of a valid encoding of "SN1". That serial fills only bytes 32–34,
// so bytes 40 and 45 lie in the NUL padding that must stay zero.
TEST(DiscoveryAnswer, RejectsEveryMalformedDatagram) {
    const auto good = discovery::encode_answer(make_info(1, "SN1"));
    ASSERT_FALSE(good.empty());
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> spoil;
    } cases[] = {
        {"one byte short", [](auto& d) { d.pop_back(); }},
        {"one byte long", [](auto& d) { d.push_back(0); }},
        {"a full-size datagram", [](auto& d) { d.resize(wire::kMaxDatagram, 0); }},
        {"empty", [](auto& d) { d.clear(); }},
        {"the request echoed", [](auto& d) { d.assign(wire::kDiscoveryRequest, wire::kDiscoveryRequest + 8); }},
        {"wrong magic", [](auto& d) { d[0] = 'X'; }},
        {"wrong version", [](auto& d) { d[2] = uint8_t(wire::kProtocolVersion + 1); }},
        {"a frame packet's type", [](auto& d) { d[3] = uint8_t(wire::UdpType::FrameData); }},
        {"empty serial number", [](auto& d) { std::fill(d.begin() + 32, d.end(), 0); }},
        {"bytes after the serial's end", [](auto& d) { d[40] = 'X'; }},
        {"a blank in the serial", [](auto& d) { d[33] = ' '; }},
        {"a control character in the serial", [](auto& d) { d[32] = '\n'; }},
        {"a non-ASCII byte in the serial", [](auto& d) { d[34] = 0xC3; }},
    };
    // Copying good for each case keeps one spoil from leaking into the next.
    for (const auto& c : cases) {
        auto d = good;
        c.spoil(d);
        EXPECT_FALSE(discovery::parse_answer(d.data(), d.size()).has_value()) << c.what;
    }
    // A null pointer is rejected even when the stated length is not zero.
    EXPECT_FALSE(discovery::parse_answer(nullptr, 48).has_value());
}

// The encoder applies the parser's own rules. It returns an empty vector when an address is not 6
// (MAC) or 4 (IPv4) bytes, or when the serial is empty, longer than 16 characters, or contains a
// blank.
TEST(DiscoveryAnswer, EncoderRefusesRecordsTheParserWouldReject) {
    struct Case {
        const char* what;
        std::function<void(LidarZQ::ip_info_t&)> spoil;
    } cases[] = {
        {"five-byte MAC", [](auto& i) { i.mac.pop_back(); }},
        {"five-byte gateway", [](auto& i) { i.gateway.push_back(0); }},
        {"empty netmask", [](auto& i) { i.netmask.clear(); }},
        {"three-byte device address", [](auto& i) { i.device_ip.pop_back(); }},
        {"three-byte host address", [](auto& i) { i.local_ip.pop_back(); }},
        {"17-character serial", [](auto& i) { i.serial_number = "ZQM7A012024000011"; }},
        {"empty serial", [](auto& i) { i.serial_number.clear(); }},
        {"serial with a blank", [](auto& i) { i.serial_number = "ZQ M7"; }},
    };
    for (const auto& c : cases) {
        auto i = make_info(1);
        c.spoil(i);
        EXPECT_TRUE(discovery::encode_answer(i).empty()) << c.what;
    }
}

TEST(DiscoveryRequest, IsExactlyTheEightCharacters) {
    const std::string req = "ZQXIPREQ";
    EXPECT_TRUE(discovery::is_request(reinterpret_cast<const uint8_t*>(req.data()), 8));
    // The nine-byte string is built with an explicit length so that the trailing NUL really
    // counts. Together these show that the match is exact, case-sensitive, and allows nothing
    // extra.
    for (const std::string& bad : std::vector<std::string>{"ZQXIPRE", "ZQXIPREQ\n", "zqxipreq", std::string("ZQXIPREQ\0", 9)})
        EXPECT_FALSE(discovery::is_request(reinterpret_cast<const uint8_t*>(bad.data()), bad.size())) << bad;
}

// ---- device list -----------------------------------------------------------------------

TEST(AnswerList, KeepsArrivalOrderMergesRepeatsAndStopsAt255) {
    // The list keys on the whole record, not on serial or MAC. It keeps records in the order of
    // their first add.
    discovery::AnswerList list;
    EXPECT_EQ(list.add(make_info(7)), discovery::AnswerList::Added::New);
    EXPECT_EQ(list.add(make_info(2)), discovery::AnswerList::Added::New);
    EXPECT_EQ(list.add(make_info(7)), discovery::AnswerList::Added::Duplicate);
    auto moved = make_info(7);
    moved.device_ip = {192, 168, 1, 99};  // the same box answering with other settings is news
    EXPECT_EQ(list.add(moved), discovery::AnswerList::Added::New);
    ASSERT_EQ(list.devices().size(), 3u);
    EXPECT_EQ(list.devices()[0].device_port, 2007);
    EXPECT_EQ(list.devices()[1].device_port, 2002);

    // 300 records with distinct serials: n = 0…254 are New, and every later one is Full, so the
    // last one listed is SN254. A record already in the list still reports Duplicate, not Full,
    // once the list is full.
    list.clear();
    for (int n = 0; n < 300; ++n) {
        auto r = list.add(make_info(uint8_t(0), "SN" + std::to_string(n)));
        EXPECT_EQ(r, n < 255 ? discovery::AnswerList::Added::New : discovery::AnswerList::Added::Full) << n;
    }
    EXPECT_EQ(list.devices().size(), discovery::kMaxDevices);
    EXPECT_EQ(list.devices().back().serial_number, "SN254");
    EXPECT_EQ(list.add(make_info(uint8_t(0), "SN3")), discovery::AnswerList::Added::Duplicate);
}

// ---- broadcast addresses --------------------------------------------------------------

TEST(BroadcastTargets, CoverAllOnesAndEveryUpInterfaceOnce) {
    using IA = discovery::InterfaceAddress;
    // Packs a dotted quad into a uint32_t with the first octet in the highest byte, the form
    // broadcast_targets and dotted use.
    auto ip = [](int a, int b, int c, int d) { return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d); };
    IA lo{"lo", ip(127, 0, 0, 1), ip(255, 0, 0, 0), 0, false, true, true, false};
    IA eth{"eth0", ip(192, 168, 1, 15), ip(255, 255, 255, 0), ip(192, 168, 1, 255), true, true, false, false};
    IA eth_alias{"eth0", ip(192, 168, 1, 16), ip(255, 255, 255, 0), ip(192, 168, 1, 255), true, true, false, false};
    IA down{"eth1", ip(10, 1, 2, 3), ip(255, 255, 0, 0), ip(10, 1, 255, 255), true, false, false, false};
    IA ptp{"tun0", ip(10, 8, 0, 2), ip(255, 255, 255, 255), 0, false, true, false, true};
    IA host32{"dummy0", ip(172, 16, 0, 9), ip(255, 255, 255, 255), 0, false, true, false, false};
    IA nobrd{"eth2", ip(172, 16, 5, 9), ip(255, 255, 252, 0), 0, false, true, false, false};

    auto t = discovery::broadcast_targets({lo, eth, eth_alias, down, ptp, host32, nobrd});
    std::vector<std::string> got;
    for (uint32_t a : t) got.push_back(discovery::dotted(a));
    EXPECT_EQ(got, (std::vector<std::string>{"255.255.255.255", "127.255.255.255", "192.168.1.255", "172.16.7.255"}));
    // With no interfaces, only the all-ones address is targeted.
    EXPECT_EQ(discovery::broadcast_targets({}), std::vector<uint32_t>{0xFFFFFFFFu});
}

// Inside the isolated namespace only lo is up, so the targets are exactly all-ones and lo's
// derived broadcast.
TEST(BroadcastTargets, ThisHostsLoopbackIsIncluded) {
    REQUIRE_ISOLATED_NETWORK();
    auto t = discovery::broadcast_targets(discovery::local_interfaces());
    std::vector<std::string> got;
    for (uint32_t a : t) got.push_back(discovery::dotted(a));
    EXPECT_EQ(got, (std::vector<std::string>{"255.255.255.255", "127.255.255.255"}));
}

// ---- channel against in-process responders ------------------------------------------

TEST(DiscoveryChannel, ListsEveryDeviceOnceInArrivalOrder) {
    REQUIRE_ISOLATED_NETWORK();
    const auto a = make_info(1), b = make_info(2);
    // Both orders are run so that the result follows arrival time, not construction order or port
    // binding. Each pass builds its own responders and channel and destroys them before the next
    // pass starts.
    for (bool a_first : {true, false}) {
        Responder ra(answers({a}), a_first ? 0ms : 150ms);
        Responder rb(answers({b}), a_first ? 150ms : 0ms);
        discovery::Channel ch(wire::kDefaultDiscoveryPort);
        ASSERT_TRUE(ch.open());
        run_requests(ch);
        auto devs = ch.devices();
        ASSERT_EQ(devs.size(), 2u);
        EXPECT_TRUE(same(devs[0], a_first ? a : b));
        EXPECT_TRUE(same(devs[1], a_first ? b : a));
        // Each responder heard every request once (255.255.255.255 has no way out here).
        EXPECT_EQ(ra.requests(), 5);
        EXPECT_EQ(rb.requests(), 5);
        // Five requests to two responders bring 10 answers: the first from each is accepted (2)
        // and the other 8 are duplicates.
        auto st = ch.stats();
        EXPECT_EQ(st.accepted, 2u);
        EXPECT_EQ(st.duplicates, 8u);
        EXPECT_EQ(st.malformed, 0u);
    }
}

TEST(DiscoveryChannel, IgnoresMalformedAnswersAndKeepsTheGoodOnes) {
    REQUIRE_ISOLATED_NETWORK();
    const auto good = make_info(4, "SN4");  // short: the field ends in NULs
    // good is captured by reference. That is sound here because r is declared after good and is
    // destroyed first.
    Responder r([&] {
        auto ok = discovery::encode_answer(good);
        std::vector<std::vector<uint8_t>> out;
        out.push_back({});                                               // empty datagram
        out.push_back(std::vector<uint8_t>(ok.begin(), ok.begin() + 30));  // truncated
        auto bad_magic = ok;
        bad_magic[1] = 'X';
        out.push_back(bad_magic);
        auto bad_sn = ok;
        bad_sn[45] = 'Z';  // garbage after the serial number's end
        out.push_back(bad_sn);
        out.push_back(std::vector<uint8_t>(2000, 0xAB));  // bigger than the receive buffer
        out.push_back(ok);
        return out;
    });
    discovery::Channel ch(wire::kDefaultDiscoveryPort);
    ASSERT_TRUE(ch.open());
    // Two requests each bring 5 spoiled datagrams, which is 10 malformed, plus the good answer
    // once as accepted and once as a duplicate.
    run_requests(ch, 2, 100ms);
    auto devs = ch.devices();
    ASSERT_EQ(devs.size(), 1u);
    EXPECT_TRUE(same(devs[0], good));
    EXPECT_EQ(ch.stats().malformed, 10u);
}

TEST(DiscoveryChannel, AFloodIsCappedAt255DevicesAndStaysResponsive) {
    REQUIRE_ISOLATED_NETWORK();
    // 400 distinct serials follow one another. make_info's n wraps at 256, but the serials keep
    // the records distinct. The junk runs from 0 to 59 bytes, so it includes empty datagrams.
    Responder r([] {
        std::vector<std::vector<uint8_t>> out;
        for (int n = 0; n < 400; ++n) {
            out.push_back(discovery::encode_answer(make_info(uint8_t(n), "FLOOD" + std::to_string(n))));
            out.push_back(std::vector<uint8_t>(n % 60, uint8_t(n)));  // junk between answers
        }
        return out;
    });
    discovery::Channel ch(wire::kDefaultDiscoveryPort);
    ASSERT_TRUE(ch.open());
    // On a loaded machine a socket buffer may overflow and lose some of a
    // flood; further requests fill the gaps (repeats merge). Bounded: at most
    // five requests, ten seconds.
    const auto until = std::chrono::steady_clock::now() + 10s;
    // Stops early once the cap is reached. After each request, the inner loop polls every 100 ms
    // until the datagram count holds still for one interval or the deadline passes.
    for (int i = 0; i < 5 && ch.devices().size() < discovery::kMaxDevices; ++i) {
        ch.send(wire::kDiscoveryRequest);
        uint64_t seen = 0;
        do {  // until this round has been taken in
            seen = ch.stats().datagrams;
            std::this_thread::sleep_for(100ms);
        } while (ch.stats().datagrams != seen && std::chrono::steady_clock::now() < until);
    }
    // Times devices() alone, to show that reading the list stays quick after a flood.
    const auto t0 = std::chrono::steady_clock::now();
    auto devs = ch.devices();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    ASSERT_EQ(devs.size(), discovery::kMaxDevices);
    std::set<std::string> serials;
    for (const auto& d : devs) {
        EXPECT_EQ(d.serial_number.rfind("FLOOD", 0), 0u) << d.serial_number;
        serials.insert(d.serial_number);
    }
    EXPECT_EQ(serials.size(), discovery::kMaxDevices) << "each device once";
    auto st = ch.stats();
    EXPECT_EQ(st.accepted, discovery::kMaxDevices);
    EXPECT_GT(st.over_limit, 0u) << "devices beyond the limit were heard and not listed";
    EXPECT_GT(st.malformed, 0u);
    // Every datagram received falls into exactly one of these four counters.
    EXPECT_EQ(st.accepted + st.over_limit + st.malformed + st.duplicates, st.datagrams);
}

// send() reports false until open() succeeds and again after close(). devices() is empty when
// nothing answered and stays empty after closing.
TEST(DiscoveryChannel, NothingAnswersAndAClosedChannelSendsNothing) {
    REQUIRE_ISOLATED_NETWORK();
    discovery::Channel ch(wire::kDefaultDiscoveryPort);
    EXPECT_FALSE(ch.send(wire::kDiscoveryRequest));
    ASSERT_TRUE(ch.open());
    EXPECT_TRUE(ch.send(wire::kDiscoveryRequest));  // 127.255.255.255 takes it
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(ch.devices().empty());
    ch.close();
    EXPECT_FALSE(ch.send(wire::kDiscoveryRequest));
    EXPECT_TRUE(ch.devices().empty());
}

// ---- the library's operations -------------------------------------------------------

TEST(LidarZQDiscovery, ConnectBroadcastSendStrGetIpInfo) {
    // The first round runs before any responder exists, so it is truly unanswered.
    REQUIRE_ISOLATED_NETWORK();
    LidarZQ lidar;
    std::vector<LidarZQ::ip_info_t> list;
    std::string req = "ZQXIPREQ";
    EXPECT_FALSE(lidar.send_str(req)) << "no channel yet";
    EXPECT_FALSE(lidar.get_ip_info(list));

    ASSERT_TRUE(lidar.connect_broadcast());
    EXPECT_TRUE(lidar.send_str(req));
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(lidar.get_ip_info(list)) << "nobody answered: false, as the finder expects";
    EXPECT_TRUE(list.empty());

    // b's serial mixes lower case and is still listed. rb's 150 ms delay makes a arrive first in
    // each round.
    const auto a = make_info(1), b = make_info(2, "ZQm7x01202400002");
    Responder ra(answers({a}));
    Responder rb(answers({b}), 150ms);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(lidar.send_str(req));
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(lidar.get_ip_info(list));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(same(list[0], a));
    EXPECT_TRUE(same(list[1], b));
    // A second call hands out the same list again (the caller may have dropped the first).
    std::vector<LidarZQ::ip_info_t> again;
    ASSERT_TRUE(lidar.get_ip_info(again));
    EXPECT_EQ(again.size(), 2u);
}

// ---- against the emulator -------------------------------------------------------------

#ifdef ZQ_EMULATOR_PATH
#include "emulator_process.h"

TEST(EmulatorDiscovery, TwoEmulatorsBothAnswerWithTheirOwnRecords) {
    REQUIRE_ISOLATED_NETWORK();
    // Two emulator processes with distinct addresses, ports, serials and state directories answer
    // the same broadcast.
    zqtest::EmulatorProcess e1({"--ip", "127.0.0.1", "--port", "2000", "--serial", "ZQM7A01202400001", "--state",
                          zqtest::state_dir("d1", "127.0.0.1", 2000, "127.0.0.1", 2100)});
    zqtest::EmulatorProcess e2({"--ip", "127.0.0.2", "--port", "2010", "--serial", "ZQM6A00202400002", "--state",
                          zqtest::state_dir("d2", "127.0.0.2", 2010, "127.0.0.1", 2101)});
    ASSERT_TRUE(e1.ok());
    ASSERT_TRUE(e2.ok());

    LidarZQ lidar;
    ASSERT_TRUE(lidar.connect_broadcast());
    std::string req = "ZQXIPREQ";
    for (int i = 0; i < 5; ++i) {
        lidar.send_str(req);
        std::this_thread::sleep_for(200ms);
    }
    std::vector<LidarZQ::ip_info_t> list;
    ASSERT_TRUE(lidar.get_ip_info(list));
    ASSERT_EQ(list.size(), 2u);
    // The records are keyed by serial because the two emulators answer in no fixed order.
    std::map<std::string, LidarZQ::ip_info_t> by_sn;
    for (auto& i : list) by_sn[i.serial_number] = i;
    ASSERT_EQ(by_sn.count("ZQM7A01202400001"), 1u);
    ASSERT_EQ(by_sn.count("ZQM6A00202400002"), 1u);
    const auto& one = by_sn["ZQM7A01202400001"];
    EXPECT_EQ(one.device_ip, (std::vector<uint8_t>{127, 0, 0, 1}));
    EXPECT_EQ(one.device_port, 2000);
    EXPECT_EQ(one.local_ip, (std::vector<uint8_t>{127, 0, 0, 1}));
    EXPECT_EQ(one.local_port, 2100);
    const auto& two = by_sn["ZQM6A00202400002"];
    EXPECT_EQ(two.device_ip, (std::vector<uint8_t>{127, 0, 0, 2}));
    EXPECT_EQ(two.device_port, 2010);
    EXPECT_EQ(two.local_port, 2101);
    EXPECT_EQ(two.gateway, (std::vector<uint8_t>{10, 0, 0, 1}));
    EXPECT_EQ(two.netmask, (std::vector<uint8_t>{255, 0, 0, 0}));
    EXPECT_NE(one.mac, two.mac);

    // Stopped emulators answer no more: a new discovery finds nobody.
    e1.stop();
    e2.stop();
    LidarZQ later;
    ASSERT_TRUE(later.connect_broadcast());
    later.send_str(req);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(later.get_ip_info(list));
}
#endif
