// The emulator's frame streamer: one thread that produces frames at the
// configured rate (or one per capture in sync mode Capture), cuts them into
// datagrams with the library's wire format, injects faults on request and
// sends them, paced over part of the frame period, to the client's address.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "device_state.h"
#include "frame_source.h"
#include "zq_wire.h"

namespace emu {

struct Faults {
    double loss_percent = 0;
    double reorder_percent = 0;
    double duplicate_percent = 0;
    uint64_t seed = 1;
};

class UdpStreamer {
public:
    UdpStreamer(FrameSource& source, DeviceState& state, Faults faults);
    ~UdpStreamer();

    // Binds the sending socket (source address and port of the frames).
    bool open(const std::string& ip, int port, std::string& error);
    uint16_t local_port() const;

    void set_destination(const boost::asio::ip::udp::endpoint& ep);

    void run();                    // start streaming (in Capture mode: arm)
    // Stop at a frame boundary: returns once no frame is being sent (at most `max_ms`).
    void stop(int max_ms = 1000);
    // One frame in sync mode Capture; false (with a reason) otherwise.
    bool capture(std::string& error);
    bool running() const { return running_.load(); }

    nlohmann::json status() const;  // counters for GET_STATUS
    uint64_t frames_sent() const { return frames_sent_.load(); }

private:
    void loop();
    void send_frame(uint64_t frame_id, uint64_t start_ns, const PlReg& reg, bool with_calibration);

    FrameSource& source_;
    DeviceState& state_;
    Faults faults_;
    boost::asio::io_context io_;  // only for the socket; sends are synchronous
    // The socket is replaced by open() (control thread) while the streamer
    // thread may be sending on it: every use of it holds sock_m_.
    mutable std::mutex sock_m_;
    boost::asio::ip::udp::socket sock_;

    mutable std::mutex m_;
    std::condition_variable cv_;
    bool quit_ = false;
    bool idle_ = true;
    int captures_ = 0;
    bool fresh_run_ = false;
    boost::asio::ip::udp::endpoint dest_;
    std::atomic<bool> running_{false};
    std::thread thread_;

    uint64_t next_id_ = 0;  // guarded by m_
    uint64_t rng_;
    std::atomic<uint64_t> frames_sent_{0};
    std::atomic<uint64_t> packets_sent_{0};
    std::atomic<uint64_t> packets_lost_{0};      // injected
    std::atomic<uint64_t> frames_damaged_{0};    // frames with at least one injected loss
    std::atomic<uint64_t> send_errors_{0};
    int last_mode_ = -1;
};

}  // namespace emu
