/*
 * Runs one streamer thread that waits on a shared mutex and condition variable for run, stop,
 * capture and quit requests, keeps a frame clock, and hands each due frame to send_frame with the
 * lock released. The control side and the thread share running_, captures_, fresh_run_, idle_,
 * quit_ and the destination under m_, and the socket under sock_m_. send_frame asks the frame
 * source for the content, encodes it into datagrams, drops, duplicates or swaps datagrams by the
 * configured fault percentages, and sends them in paced bursts, with calibration packets ahead of
 * some frames.
 */
#include "udp_streamer.h"

#include <chrono>

#include "emu_log.h"

namespace emu {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {
constexpr uint64_t kCalibrationEvery = 16;  // frames between calibration packets
constexpr std::size_t kBurst = 16;          // datagrams sent back to back

uint64_t wall_ns() {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
}

// The state persists in rng_ across frames, so one fault seed gives the same drop, duplicate and
// swap pattern each run. The top 53 bits of the product are scaled into [0, 1).
double next_unit(uint64_t& s) {  // xorshift64*, uniform in [0, 1)
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return double((s * 0x2545F4914F6CDD1Dull) >> 11) * (1.0 / 9007199254740992.0);
}

// Any mode other than 0 and 1 is named Capture here.
const char* mode_name(int m) { return m == 0 ? "Master" : m == 1 ? "Slave" : "Capture"; }
}  // namespace

UdpStreamer::UdpStreamer(FrameSource& source, DeviceState& state, Faults faults)
    : source_(source), state_(state), faults_(faults), sock_(io_), rng_(faults.seed * 2654435761u + 88172645463325252ull) {
    thread_ = std::thread([this] { loop(); });
}

UdpStreamer::~UdpStreamer() {
    {
        // quit_ and running_ are set under m_, so the loop cannot test its wait predicate between
        // the change and the notify and sleep through it.
        std::lock_guard<std::mutex> l(m_);
        quit_ = true;
        running_ = false;
    }
    cv_.notify_all();
    thread_.join();
}

bool UdpStreamer::open(const std::string& ip, int port, std::string& error) {
    boost::system::error_code ec;
    auto addr = asio::ip::make_address_v4(ip, ec);
    if (ec) {
        error = "invalid address " + ip;
        return false;
    }
    // Opening again (the device moved to another address) replaces the socket;
    // callers stop the stream first, and a send still running finishes first.
    std::lock_guard<std::mutex> l(sock_m_);
    // A failed close still lets open() try again, and bind errors below report the cause.
    if (sock_.is_open()) sock_.close(ec);
    sock_.open(udp::v4(), ec);
    if (!ec) sock_.bind(udp::endpoint(addr, uint16_t(port)), ec);
    if (ec) {
        error = "cannot bind the frame socket to " + ip + ":" + std::to_string(port) + ": " + ec.message();
        return false;
    }
    boost::system::error_code ig;
    // A failed send-buffer option is ignored; the socket stays usable with the system default.
    sock_.set_option(asio::socket_base::send_buffer_size(4 * 1024 * 1024), ig);
    return true;
}

uint16_t UdpStreamer::local_port() const {
    boost::system::error_code ec;
    std::lock_guard<std::mutex> l(sock_m_);
    return sock_.local_endpoint(ec).port();
}

void UdpStreamer::set_destination(const udp::endpoint& ep) {
    std::lock_guard<std::mutex> l(m_);
    dest_ = ep;
}

void UdpStreamer::run() {
    {
        std::lock_guard<std::mutex> l(m_);
        // Only a transition from stopped restarts the frame clock and drops pending captures;
        // run() on a running stream changes nothing.
        if (!running_) {
            fresh_run_ = true;
            captures_ = 0;
        }
        running_ = true;
    }
    cv_.notify_all();
}

void UdpStreamer::stop(int max_ms) {
    std::unique_lock<std::mutex> l(m_);
    running_ = false;
    captures_ = 0;
    cv_.notify_all();
    // idle_ becomes true whenever the loop waits, so this returns between frames, or after max_ms
    // if a frame's paced sending takes longer.
    cv_.wait_for(l, std::chrono::milliseconds(max_ms), [&] { return idle_; });
}

bool UdpStreamer::capture(std::string& error) {
    // The register is read before m_ is taken; the loop still reads it again for every frame.
    if (state_.registers().sync_mode != 2) {
        error = "capture needs sync mode Capture (sync_mode 2)";
        return false;
    }
    std::lock_guard<std::mutex> l(m_);
    if (!running_) {
        error = "capture needs a running stream";
        return false;
    }
    // Captures accumulate: each call lets one more frame out in the loop.
    ++captures_;
    cv_.notify_all();
    return true;
}

nlohmann::json UdpStreamer::status() const {
    uint64_t next_id;
    {
        std::lock_guard<std::mutex> l(m_);
        next_id = next_id_;
    }
    return {{"running", running_.load()},         {"frames_sent", frames_sent_.load()},
            {"packets_sent", packets_sent_.load()}, {"packets_lost_injected", packets_lost_.load()},
            {"frames_damaged", frames_damaged_.load()}, {"send_errors", send_errors_.load()},
            {"next_frame_id", next_id}};
}

void UdpStreamer::loop() {
    std::unique_lock<std::mutex> l(m_);
    // The frame clock: frame k of a run starts at run_start + k periods, as on
    // a device. A frame that is late (busy machine) keeps its slot's time
    // stamp and the next ones follow at once to catch up; only after a whole
    // second behind does the clock start over.
    auto next_due = Clock::now();
    // start_ns is clock_wall plus the steady time since clock_steady, so stamps keep exact period
    // spacing even if the wall clock is adjusted mid-run.
    auto clock_steady = Clock::now();
    uint64_t clock_wall = wall_ns();
    uint64_t since_calibration = 0;
    while (!quit_) {
        if (!running_) {
            idle_ = true;
            cv_.notify_all();
            cv_.wait(l, [&] { return quit_ || running_.load(); });
            continue;
        }
        const PlReg reg = state_.registers();
        if (reg.sync_mode != last_mode_) {
            last_mode_ = reg.sync_mode;
            log(std::string("sync mode ") + mode_name(reg.sync_mode) +
                (reg.sync_mode == 1 ? " (no sync input here: frames keep the configured rate)" : ""));
        }
        if (fresh_run_) {
            fresh_run_ = false;
            // Starting at kCalibrationEvery makes frame 0 carry calibration; the counter then
            // reaches 16 again at frames 16, 32 and so on.
            since_calibration = kCalibrationEvery;  // calibration before the first frame
            next_due = clock_steady = Clock::now();
            clock_wall = wall_ns();
        }
        uint64_t start_ns = 0;
        if (reg.sync_mode == 2) {
            if (captures_ == 0) {
                idle_ = true;
                cv_.notify_all();
                // The 100 ms bound lets the loop re-read the registers, so leaving Capture mode
                // takes effect without a capture.
                cv_.wait_for(l, std::chrono::milliseconds(100),
                             [&] { return quit_ || !running_ || captures_ > 0; });
                continue;
            }
            --captures_;
            start_ns = wall_ns();
        } else {
            if (Clock::now() < next_due) {
                idle_ = true;
                cv_.notify_all();
                cv_.wait_until(l, next_due, [&] { return quit_ || !running_; });
                continue;  // re-check: stopped, or due now
            }
            // frame_interval is used as frames per second: 10 gives a 100 ms period.
            const auto period = std::chrono::nanoseconds(1000000000LL / reg.frame_interval);
            // Example at 10 fps: 300 ms behind, frames go out at once with their slot stamps; 1.2
            // s behind, the clock restarts at now and the missed slots are skipped.
            if (Clock::now() - next_due > std::chrono::seconds(1)) {
                next_due = clock_steady = Clock::now();
                clock_wall = wall_ns();
            }
            start_ns = clock_wall + uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(next_due - clock_steady).count());
            next_due += period;
        }
        idle_ = false;
        const uint64_t id = next_id_++;
        const bool with_cal = since_calibration >= kCalibrationEvery;
        if (with_cal) since_calibration = 0;
        ++since_calibration;
        // Releasing m_ while the frame is paced out keeps stop(), capture() and status() from
        // blocking for up to half a period.
        l.unlock();
        send_frame(id, start_ns, reg, with_cal);
        l.lock();
    }
    idle_ = true;
    cv_.notify_all();
}

void UdpStreamer::send_frame(uint64_t frame_id, uint64_t start, const PlReg& reg, bool with_calibration) {
    udp::endpoint dest;
    {
        std::lock_guard<std::mutex> l(m_);
        dest = dest_;
    }
    // Capture frames have no configured period, so duration and pacing use 20 fps, 50 ms.
    const int fps = reg.sync_mode == 2 ? 20 : reg.frame_interval;
    const uint64_t period_ns = 1000000000ull / uint64_t(fps);
    zq::wire::FrameContent f;
    // A refused frame sends nothing and counts nothing, but its id is already taken, so ids have a
    // gap.
    if (!source_.make_frame(frame_id, start, reg, f)) return;
    f.meta.frame_id = frame_id;
    f.meta.start_ns = start;
    f.meta.duration_ns = uint32_t(period_ns);
    auto packets = zq::wire::encode_frame(f);
    if (packets.empty()) {
        log("frame " + std::to_string(frame_id) + " could not be encoded");
        return;
    }

    // Faults, as asked for on the command line.
    std::vector<const std::vector<uint8_t>*> order;
    order.reserve(packets.size() + 8);
    bool damaged = false;
    for (const auto& p : packets) {
        if (faults_.loss_percent > 0 && next_unit(rng_) * 100.0 < faults_.loss_percent) {
            ++packets_lost_;
            damaged = true;
            continue;
        }
        order.push_back(&p);
        // A lost packet is never duplicated; a duplicate sits next to its original.
        if (faults_.duplicate_percent > 0 && next_unit(rng_) * 100.0 < faults_.duplicate_percent) order.push_back(&p);
    }
    if (faults_.reorder_percent > 0)
        for (std::size_t i = 0; i + 1 < order.size(); ++i)
            if (next_unit(rng_) * 100.0 < faults_.reorder_percent) std::swap(order[i], order[i + 1]), ++i;
    if (damaged) ++frames_damaged_;

    boost::system::error_code ec;
    auto send = [&](const std::vector<uint8_t>& d) {
        {
            // The lock is held per datagram, so open() can replace the socket between two sends.
            std::lock_guard<std::mutex> l(sock_m_);
            sock_.send_to(asio::buffer(d), dest, 0, ec);
        }
        if (ec) {
            // Only the first error of the streamer's lifetime is logged; later ones are just
            // counted.
            if (send_errors_++ == 0) log("sending frames to " + dest.address().to_string() + ":" +
                                         std::to_string(dest.port()) + " failed: " + ec.message());
        } else {
            ++packets_sent_;
        }
    };
    if (with_calibration)
        for (const auto& c : zq::wire::encode_calibration_packets(source_.calibration())) send(c);

    // Spread the datagrams over half the frame period, in small bursts, as a
    // device emits them while it scans.
    const std::size_t bursts = (order.size() + kBurst - 1) / kBurst;
    // Example: 100 datagrams at 10 fps make 7 bursts and a gap of 50 ms / 7, about 7.1 ms; the
    // last burst starts about 43 ms after the first.
    const auto gap = std::chrono::nanoseconds(bursts > 1 ? period_ns / 2 / bursts : 0);
    auto t = Clock::now();
    for (std::size_t i = 0; i < order.size(); ++i) {
        send(*order[i]);
        if ((i + 1) % kBurst == 0 && i + 1 < order.size()) {
            t += gap;
            // Sleeping until an absolute time keeps the time spent sending from adding up; if
            // sending runs late, the call returns at once.
            std::this_thread::sleep_until(t);
        }
    }
    // Counted even when every datagram was dropped or failed to send.
    ++frames_sent_;
}

}  // namespace emu
