// End-to-end checks of discovery, streaming, network change and firmware
// upload on the two-host private network (tests/e2e/testnet_device.sh sets
// it up, starts the emulators on the device side and runs this program on
// the host side with the environment below). Without ZQ_TESTNET_DEVICES
// every test skips itself, so the program is harmless in the normal suite.
//
//   ZQ_TESTNET_DEVICES   "ip:port:serial,ip:port:serial" of the running emulators
//   ZQ_TESTNET_NONE      "1": no emulator runs; discovery must find nobody
//   ZQ_TESTNET_MOVE_TO   "ip:port" a second device address for the network change
//   ZQ_TESTNET_FW_GOOD, ZQ_TESTNET_FW_CORRUPT, ZQ_TESTNET_FW_OTHER_REV   image paths
//   ZQ_TESTNET_HOST      this host's address (default 192.168.1.15)
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "LidarZQ.h"
#include "zq_discovery.h"
#include "zq_firmware.h"

using NAVRIX::LidarZQ;
using namespace std::chrono_literals;

namespace {

struct Device {
    std::string ip;
    int port = 0;
    std::string serial;
};

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::vector<Device> devices_from_env() {
    std::vector<Device> out;
    std::stringstream ss(env("ZQ_TESTNET_DEVICES"));
    std::string item;
    while (std::getline(ss, item, ',')) {
        Device d;
        auto a = item.find(':'), b = item.find(':', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        d.ip = item.substr(0, a);
        d.port = std::atoi(item.substr(a + 1, b - a - 1).c_str());
        d.serial = item.substr(b + 1);
        out.push_back(d);
    }
    return out;
}

// Broadcasting is allowed only inside the private test network: a network
// namespace of its own (when that can be seen) whose only interface besides
// loopback is the testnet script's host end "<TESTNET>-vh" on 192.168.1.0/24.
// Never on the machine's own network.
bool on_the_test_network() {
    struct stat self {}, init {};
    if (stat("/proc/self/ns/net", &self) == 0 && stat("/proc/1/ns/net", &init) == 0 && self.st_ino == init.st_ino)
        return false;
    const std::string name = (env("TESTNET").empty() ? std::string("qiv") : env("TESTNET")) + "-vh";
    int links = 0;
    for (const auto& i : zq::discovery::local_interfaces()) {
        if (!i.up || i.loopback) continue;
        if (i.name != name || (i.address >> 8) != ((192u << 16) | (168u << 8) | 1u)) return false;
        ++links;
    }
    return links == 1;
}

#define REQUIRE_TESTNET(cond)                                                                            \
    do {                                                                                                 \
        if (!(cond)) GTEST_SKIP() << "run by tests/e2e/testnet_device.sh";                              \
        if (!on_the_test_network()) GTEST_SKIP() << "not inside the private test network: not sending"; \
    } while (0)

std::string dotted(const std::vector<uint8_t>& b) {
    std::string s;
    for (std::size_t i = 0; i < b.size(); ++i) s += (i ? "." : "") + std::to_string(b[i]);
    return s;
}

// The viewer's discovery: a broadcast channel, five requests 200 ms apart, the list.
std::vector<LidarZQ::ip_info_t> discover(bool* ok = nullptr) {
    LidarZQ l;
    std::vector<LidarZQ::ip_info_t> list;
    EXPECT_TRUE(l.connect_broadcast());
    std::string req = "ZQXIPREQ";
    const auto t0 = std::chrono::steady_clock::now();
    do {
        l.send_str(req);
        std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() - t0 < 1s);
    const bool r = l.get_ip_info(list);
    if (ok) *ok = r;
    return list;
}

std::string host_ip() {
    const std::string h = env("ZQ_TESTNET_HOST");
    return h.empty() ? "192.168.1.15" : h;
}

int count_frames(const std::string& ip, int port, int want = 5) {
    struct Count {
        std::atomic<int> n{0};
        static void cb(void* u, LidarZQ::scene_t&) { ++static_cast<Count*>(u)->n; }
    } count;
    LidarZQ l;
    bool ok = false;
    for (int i = 0; i < 15 && !(ok = l.connect({ip, port}, {host_ip(), 0})); ++i) std::this_thread::sleep_for(300ms);
    if (!ok) return -1;
    l.register_scene_callback(&Count::cb, &count);
    if (!l.run()) return -2;
    for (int i = 0; i < 60 && count.n < want; ++i) std::this_thread::sleep_for(50ms);
    l.stop();
    l.disconnect();
    return count.n;
}

struct Acks {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> texts;
    static void cb(void* u, std::string t) {
        auto* a = static_cast<Acks*>(u);
        std::lock_guard<std::mutex> l(a->m);
        a->texts.push_back(std::move(t));
        a->cv.notify_all();
    }
    bool wait_for(const std::string& prefix, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, limit, [&] {
            for (auto& t : texts)
                if (t.rfind(prefix, 0) == 0) return true;
            return false;
        });
    }
    // What the viewer's progress bar receives: the number after the prefix, last character dropped.
    std::vector<int> progress() {
        std::lock_guard<std::mutex> l(m);
        std::vector<int> v;
        const std::string p = zq::fw::kProgressPrefix;
        for (auto& t : texts)
            if (t.rfind(p, 0) == 0) v.push_back(std::atoi(t.substr(p.size(), t.size() - p.size() - 1).c_str()));
        return v;
    }
    std::string all() {
        std::lock_guard<std::mutex> l(m);
        std::string s;
        for (auto& t : texts) s += "  " + t + "\n";
        return s;
    }
};

// Uploads `path` to the device the way the viewer does (connect, stop, upload,
// then wait for the outcome); returns the outcome text.
std::string upload(const Device& d, const std::string& path, Acks& acks) {
    LidarZQ l;
    l.register_ack_callback(&Acks::cb, &acks);
    if (!l.connect({d.ip, d.port}, {host_ip(), 0})) return "no connection";
    l.stop();
    if (!l.tcp_fw_upload(path.c_str())) return "refused to start";
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
        {
            std::lock_guard<std::mutex> g(acks.m);
            for (auto& t : acks.texts) {
                if (t.rfind(zq::fw::kUploadDone, 0) == 0) return zq::fw::kUploadDone;
                if (t.rfind(zq::fw::kUploadFail, 0) == 0) return zq::fw::kUploadFail;
            }
        }
        std::this_thread::sleep_for(100ms);
    }
    return "no outcome";
}

}  // namespace

TEST(Testnet, DiscoveryListsEveryEmulatorAndTheFirstStreams) {
    const auto devs = devices_from_env();
    REQUIRE_TESTNET(!devs.empty());
    bool ok = false;
    const auto list = discover(&ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(list.size(), devs.size());
    std::cout << "discovery, in order of arrival:\n";
    for (auto& i : list)
        std::cout << "  " << i.serial_number << " at " << dotted(i.device_ip) << ":" << i.device_port << "\n";
    for (const auto& d : devs) {
        bool found = false;
        for (const auto& i : list)
            if (i.serial_number == d.serial) {
                found = true;
                EXPECT_EQ(dotted(i.device_ip), d.ip);
                EXPECT_EQ(i.device_port, d.port);
                EXPECT_EQ(i.mac.size(), 6u);
            }
        EXPECT_TRUE(found) << d.serial;
    }
    // The finder's Select fills the first device's address and port: connect there.
    EXPECT_GE(count_frames(dotted(list[0].device_ip), list[0].device_port), 5);
}

TEST(Testnet, NoEmulatorMeansNoAnswer) {
    REQUIRE_TESTNET(env("ZQ_TESTNET_NONE") == "1");
    bool ok = true;
    const auto list = discover(&ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(list.empty());
}

TEST(Testnet, NetworkChangeMovesTheDeviceAndItStreamsThere) {
    const auto devs = devices_from_env();
    const std::string move_to = env("ZQ_TESTNET_MOVE_TO");
    REQUIRE_TESTNET(!devs.empty() && !move_to.empty());
    const Device d = devs.back();
    const std::string new_ip = move_to.substr(0, move_to.find(':'));
    const int new_port = std::atoi(move_to.substr(move_to.find(':') + 1).c_str());
    {
        LidarZQ l;
        ASSERT_TRUE(l.connect({d.ip, d.port}, {host_ip(), 0}));
        l.stop();
        // The object the viewer builds for a network change: IP_Setting and the default registers.
        nlohmann::json cfg = {
            {"IP_Setting",
             {{"zq_ip", new_ip}, {"zq_port", new_port}, {"pc_ip", host_ip()}, {"pc_port", 2000},
              {"gateway", "192.168.1.1"}, {"netmask", "255.255.255.0"}}},
            {"PL_Reg",
             {{"sync_mode", 0}, {"output_polarity", 0}, {"input_polarity", 0}, {"packet_ambient_en", 1},
              {"packet_depth_en", 1}, {"packet_intensity_en", 1}, {"frame_interval", 20}, {"depth_complt_en", 0},
              {"packet_multi_echo_en", 0}}}};
        ASSERT_TRUE(l.send_json(cfg));
        ASSERT_TRUE(l.json_write_to_memory());
        l.disconnect();
    }
    EXPECT_GE(count_frames(new_ip, new_port), 5) << "reconnect at the new address";
    const auto list = discover();
    bool seen = false;
    for (auto& i : list)
        if (i.serial_number == d.serial) {
            seen = true;
            EXPECT_EQ(dotted(i.device_ip), new_ip);
            EXPECT_EQ(i.device_port, new_port);
            EXPECT_EQ(dotted(i.local_ip), host_ip());
        }
    EXPECT_TRUE(seen);
}

TEST(Testnet, FirmwareUploadsGoodCorruptAndOtherRevision) {
    const auto devs = devices_from_env();
    REQUIRE_TESTNET(!devs.empty() && !env("ZQ_TESTNET_FW_GOOD").empty());
    const Device d = devs.front();
    struct Case {
        const char* what;
        std::string path;
        std::string outcome;
        bool writes;
    } cases[] = {
        {"corrupt image", env("ZQ_TESTNET_FW_CORRUPT"), zq::fw::kUploadFail, false},
        {"image for the other revision", env("ZQ_TESTNET_FW_OTHER_REV"), zq::fw::kUploadFail, false},
        {"good image", env("ZQ_TESTNET_FW_GOOD"), zq::fw::kUploadDone, true},
    };
    for (auto& c : cases) {
        if (c.path.empty()) continue;
        Acks acks;
        EXPECT_EQ(upload(d, c.path, acks), c.outcome) << c.what << "\n" << acks.all();
        const auto p = acks.progress();
        std::cout << c.what << ": progress values";
        for (int v : p) std::cout << " " << v;
        std::cout << "\n" << acks.all();
        ASSERT_FALSE(p.empty()) << c.what;
        EXPECT_EQ(p.front(), -1) << c.what;
        if (c.writes) {
            EXPECT_EQ(p.back(), 100) << c.what;
        } else {
            EXPECT_EQ(p.size(), 1u) << c.what;
        }
    }
    // After its restart the device is back and streams.
    EXPECT_GE(count_frames(d.ip, d.port), 5);
}
