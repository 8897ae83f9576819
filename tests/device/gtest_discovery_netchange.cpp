// Network change against the emulator on loopback: the stored IP_Setting
// takes effect once the connection has closed; the device then listens, sends
// frames and answers discovery at its new address.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "LidarZQ.h"
#include "zq_discovery.h"

#ifdef ZQ_EMULATOR_PATH
#include "emulator_process.h"

using NAVRIX::LidarZQ;
using namespace std::chrono_literals;

namespace {

bool isolated() {
    for (const auto& i : zq::discovery::local_interfaces())
        if (i.up && !i.loopback) return false;
    return true;
}

nlohmann::json network(const std::string& zq_ip, int zq_port) {
    return {{"IP_Setting",
             {{"zq_ip", zq_ip},
              {"zq_port", zq_port},
              {"pc_ip", "127.0.0.1"},
              {"pc_port", 2450},
              {"gateway", "127.0.0.254"},
              {"netmask", "255.0.0.0"}}},
            {"PL_Reg",
             {{"sync_mode", 0}, {"output_polarity", 0}, {"input_polarity", 0}, {"packet_ambient_en", 1},
              {"packet_depth_en", 1}, {"packet_intensity_en", 1}, {"frame_interval", 20}, {"depth_complt_en", 0},
              {"packet_multi_echo_en", 0}}}};
}

// Connects at `ip`:`port` (retrying while the device restarts its listener)
// and counts frames for a moment.
int frames_at(const std::string& ip, int port) {
    struct Count {
        std::atomic<int> n{0};
        static void cb(void* u, LidarZQ::scene_t&) { ++static_cast<Count*>(u)->n; }
    } count;
    LidarZQ l;
    bool ok = false;
    for (int i = 0; i < 10 && !(ok = l.connect({ip, port}, {"127.0.0.1", 0})); ++i) std::this_thread::sleep_for(200ms);
    if (!ok) return -1;
    l.register_scene_callback(&Count::cb, &count);
    if (!l.run()) return -2;
    for (int i = 0; i < 40 && count.n < 3; ++i) std::this_thread::sleep_for(50ms);
    l.stop();
    l.disconnect();
    return count.n;
}

std::vector<LidarZQ::ip_info_t> discover() {
    LidarZQ l;
    std::vector<LidarZQ::ip_info_t> list;
    if (!l.connect_broadcast()) return list;
    std::string req = "ZQXIPREQ";
    for (int i = 0; i < 3; ++i) {
        l.send_str(req);
        std::this_thread::sleep_for(150ms);
    }
    l.get_ip_info(list);
    return list;
}

}  // namespace

TEST(EmulatorNetworkChange, MovesToTheStoredAddressOnceTheConnectionCloses) {
    if (!isolated()) GTEST_SKIP() << "broadcasts: run this test inside netns-run (loopback only)";
    const std::string dir = zqtest::state_dir("net", "127.0.0.1", 2440, "127.0.0.1", 2441);
    zqtest::EmulatorProcess emu({"--ip", "127.0.0.1", "--port", "2440", "--data-port", "0", "--serial", "ZQM7A01202400001",
                           "--state", dir});
    ASSERT_TRUE(emu.ok());
    ASSERT_GT(frames_at("127.0.0.1", 2440), 0);

    {
        LidarZQ l;
        ASSERT_TRUE(l.connect({"127.0.0.1", 2440}, {"127.0.0.1", 0}));
        l.stop();
        auto cfg = network("127.0.0.3", 2442);
        ASSERT_TRUE(l.send_json(cfg));
        ASSERT_TRUE(l.json_write_to_memory());
        nlohmann::json mem;
        ASSERT_TRUE(l.json_read_from_memory(mem));
        EXPECT_EQ(mem["IP_Setting"]["zq_ip"], "127.0.0.3");
        EXPECT_EQ(mem["IP_Setting"]["zq_port"], 2442);
        // Still served at the old address while this connection lasts.
        EXPECT_TRUE(l.run());
        l.stop();
        l.disconnect();
    }
    EXPECT_GT(frames_at("127.0.0.3", 2442), 0) << "frames from the new address";
    {
        LidarZQ old;
        EXPECT_FALSE(old.connect({"127.0.0.1", 2440}, {"127.0.0.1", 0})) << "nobody at the old address";
    }
    auto found = discover();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].device_ip, (std::vector<uint8_t>{127, 0, 0, 3}));
    EXPECT_EQ(found[0].device_port, 2442);
    EXPECT_EQ(found[0].local_port, 2450);
    EXPECT_EQ(found[0].gateway, (std::vector<uint8_t>{127, 0, 0, 254}));

    // An address this host does not have: the device says so and stays where it is.
    {
        LidarZQ l;
        ASSERT_TRUE(l.connect({"127.0.0.3", 2442}, {"127.0.0.1", 0}));
        auto cfg = network("10.99.99.99", 2442);
        ASSERT_TRUE(l.send_json(cfg));
        ASSERT_TRUE(l.json_write_to_memory());
        l.disconnect();
    }
    EXPECT_GT(frames_at("127.0.0.3", 2442), 0);

    // A restart with the same state folder and no address on the command line
    // is not what moved it: the command line still decides at start.
    emu.stop();
    zqtest::EmulatorProcess again({"--ip", "127.0.0.1", "--port", "2440", "--data-port", "0", "--serial",
                             "ZQM7A01202400001", "--state", dir});
    ASSERT_TRUE(again.ok());
    EXPECT_GT(frames_at("127.0.0.1", 2440), 0);
}
#endif
