// Transport: the live link to one device.
//
// TCP control link (request/reply with time limits, device events), the UDP
// frame socket, the I/O thread that assembles frames (and closes frames whose
// missing packets will not come on a timer), and the delivery thread that
// calls the user's callbacks. Every call returns within its time limit.
// Datagrams carry the kernel's time of arrival, so a receive thread that was
// held up does not make frames look late.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "zq_types.h"
#include "zq_assembler.h"
#include "zq_wire.h"

namespace zq {

// One UDP datagram as it arrived at the host (for recorders). `data` is only
// valid during the observer call.
struct DatagramInfo {
    const uint8_t* data = nullptr;
    std::size_t size = 0;
    boost::asio::ip::udp::endpoint source;       // the device's address and port
    boost::asio::ip::udp::endpoint destination;  // this host's frame socket
    uint64_t arrival_ns = 0;                     // ns since the Unix epoch (system clock), as the kernel took it
};
using DatagramObserver = std::function<void(const DatagramInfo&)>;

struct LinkStats {
    AssemblerStats assembler;
    uint64_t frames_delivered = 0;  // handed to the scene callback
    uint64_t frames_overrun = 0;    // completed but discarded: the callback was still busy
    uint64_t datagrams = 0;         // UDP datagrams received
    uint64_t foreign_datagrams = 0; // from another address than the device's: ignored
};


class Transport {
public:
    using FrameSink = std::function<void(NAVRIX::scene_t&)>;
    using TextSink = std::function<void(const std::string&)>;

    struct Reply {
        wire::Status status = wire::Status::Internal;
        std::vector<uint8_t> body;
        std::string text() const { return std::string(body.begin(), body.end()); }
        bool ok() const { return status == wire::Status::Ok; }
    };

    // Time limits (milliseconds).
    struct Timing {
        int connect_ms = 2750;        // whole open(): TCP connect, hello, calibration (with cleanup under 3 s)
        int command_ms = 1500;        // one request/reply
        int heartbeat_ms = 1000;      // idle time before a ping
        int link_timeout_ms = 3000;   // silence after which the device counts as gone
        int bye_ms = 300;             // polite goodbye on close
        // While running: no frame datagram for this long although the device
        // reports frames sent ("frames_sent" of GET_STATUS growing) ends the
        // link; the device is asked every data_check_ms once frames stop.
        int data_timeout_ms = 3000;
        int data_check_ms = 1000;
    };

    // `frames` and `texts` are called on the delivery thread.
    Transport(FrameSink frames, TextSink texts, Timing timing);
    Transport(FrameSink frames, TextSink texts) : Transport(std::move(frames), std::move(texts), Timing{}) {}
    // Called once on the delivery thread when an open link is lost, after
    // the "[ZQ] Connection to the device lost: ..." text. Set before open().
    void set_lost_sink(TextSink lost);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Opens the link; false (with a reason in `error`) on any failure, within
    // Timing::connect_ms. host_ip "0.0.0.0" / host_port 0: any local address,
    // a free port.
    bool open(const std::string& device_ip, int device_port, const std::string& host_ip, int host_port,
              std::string* error);

    // Sends one request and waits for its reply, at most `timeout_ms`
    // (Timing::command_ms when negative). nullopt: no reply (timeout or link
    // down). A request that times out ends the link: the device is gone.
    std::optional<Reply> request(wire::MsgType type, const std::vector<uint8_t>& body, int timeout_ms = -1);
    std::optional<Reply> request(wire::MsgType type, const std::string& body = std::string(), int timeout_ms = -1);

    // Frame delivery on or off. Off returns only when no frame callback runs
    // any more (unless called from within the callback itself).
    void set_delivery(bool on);
    bool delivery() const { return delivering_.load(); }

    // Closes sockets and threads; waits for no callback (safe from a callback).
    void close();

    bool connected() const { return state_.load() == State::Open; }
    bool lost() const { return state_.load() == State::Lost; }

    const nlohmann::json& device_info() const { return device_info_; }  // from the hello reply
    const wire::Calibration& calibration() const { return calibration_; }
    boost::asio::ip::udp::endpoint frame_endpoint() const { return udp_local_; }  // where frames arrive
    boost::asio::ip::address device_address() const { return device_addr_; }

    LinkStats stats() const;

    // Raw datagram observers, called on the I/O thread for every datagram
    // that reaches the frame socket (before assembly). Returns a handle.
    int add_datagram_observer(DatagramObserver obs);
    void remove_datagram_observer(int handle);

private:
    enum class State { Closed, Opening, Open, Lost };
    struct Waiter {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        bool lost = false;  // woken because the link went down
        Reply reply;
        // Set for a request sent from the I/O thread: called there with the
        // reply instead of waking a caller.
        std::function<void(const Reply&)> on_reply;
    };
    struct Delivery;  // shared with the delivery thread

    void start_tcp_read();
    void start_udp_receive();
    void drain_udp();
    void start_heartbeat();
    void start_expiry();
    void check_data(int64_t now);               // I/O thread: frames expected but none arrive?
    void on_status(const Reply& r, uint64_t rx_when_asked);
    // Sends a request from the I/O thread; `done` runs there with the reply.
    uint32_t request_async(wire::MsgType type, std::function<void(const Reply&)> done);
    void publish_stats();                       // I/O thread
    void send_raw(std::vector<uint8_t> bytes);  // I/O thread
    void write_next();                          // I/O thread
    void on_message(wire::ControlStreamParser::Message&& m);
    void on_datagram(std::size_t size, uint64_t arrival_ns);
    void fail_link(const std::string& reason);  // I/O thread or caller
    void wake_all_waiters();
    void shutdown_io();
    void close_sockets();  // timers and sockets; on the I/O thread, or once it has stopped

    Timing timing_;
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    boost::asio::ip::tcp::socket tcp_;
    boost::asio::ip::udp::socket udp_;
    boost::asio::steady_timer heartbeat_;
    boost::asio::steady_timer expiry_;
    std::thread io_thread_;
    std::shared_ptr<Delivery> delivery_;
    std::thread delivery_thread_;

    std::atomic<State> state_{State::Closed};
    std::atomic<bool> delivering_{false};
    std::atomic<bool> closing_{false};

    // TCP (I/O thread)
    std::array<uint8_t, 64 * 1024> tcp_buf_{};
    wire::ControlStreamParser parser_;
    std::deque<std::vector<uint8_t>> write_queue_;
    std::atomic<int64_t> last_rx_ms_{0};
    bool ping_outstanding_ = false;

    // requests (any thread)
    std::mutex req_mutex_;
    std::map<uint32_t, std::shared_ptr<Waiter>> pending_;
    std::atomic<uint32_t> seq_{0};

    // UDP (I/O thread)
    std::vector<uint8_t> udp_buf_;
    boost::asio::ip::udp::endpoint udp_from_;
    boost::asio::ip::udp::endpoint udp_local_;
    boost::asio::ip::address device_addr_;
    FrameAssembler assembler_;
    FrameAssembler::Sink deliver_;  // hands closed frames to the delivery thread

    // Watching for frames that should come but do not (I/O thread).
    uint64_t device_datagrams_ = 0;   // frame datagrams from the device so far
    int64_t last_data_ms_ = 0;        // steady ms of the last one (or of the start of running)
    bool was_delivering_ = false;
    bool status_outstanding_ = false;
    uint32_t status_seq_ = 0;
    int64_t status_sent_ms_ = 0;
    bool status_base_valid_ = false;
    uint64_t status_base_sent_ = 0;   // the device's "frames_sent" when the silence was first checked
    uint64_t status_base_rx_ = 0;     // device_datagrams_ then

    mutable std::mutex stats_mutex_;
    LinkStats stats_;

    std::mutex obs_mutex_;
    std::map<int, DatagramObserver> observers_;
    int next_observer_ = 1;

    nlohmann::json device_info_;
    wire::Calibration calibration_;
};

}  // namespace zq
