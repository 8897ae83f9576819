/*
 * Runs the live link to one device on two threads of its own. open() checks the addresses, binds
 * the UDP frame socket with kernel timestamps, starts the I/O thread and the delivery thread, and
 * then connects TCP, sends the hello and fetches the calibration, all within one deadline.
 * request() can be called from any thread: it registers a Waiter in pending_ under a fresh
 * sequence number and posts the encoded message to the I/O thread, where on_message either wakes
 * the waiter or runs its callback. The I/O thread reads datagrams into the observers and the
 * assembler, and deliver_ moves each closed frame into the Delivery queue, from which the delivery
 * thread calls the user's sinks. Timers drive the heartbeat, the closing of expired frames and the
 * check for missing data; fail_link moves the link to Lost only once, and close() stops both
 * threads.
 */
#include "zq_transport.h"
#include "zq_version.h"
#include "zq_clock.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zq {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// When a fifth closed frame arrives while four are waiting, deliver_ drops the oldest one and
// counts it in overrun.
constexpr std::size_t kFrameQueueDepth = 4;  // frames waiting for the callback (200 ms at 20 frames/s)
// run() keeps up to this many used frame buffers. deliver_ gives one back to the assembler for
// each frame it takes, and builds a new scene when none is left.
constexpr std::size_t kSpareScenes = 3;      // reused frame buffers
// drain_udp returns after this many datagrams, so the async_wait re-arms and the timers and TCP
// handlers on the same io_context get to run between batches.
constexpr std::size_t kDrainBatch = 256;     // datagrams read in one go before other work gets a turn

}  // namespace

// State shared between the transport and its delivery thread. The thread
// keeps its own reference, so the transport may go away (even from within a
// callback) while the thread winds down.
struct Transport::Delivery {
    // Guards every field below; run() releases it only while a sink is running.
    std::mutex m;
    std::condition_variable cv;
    // run() serves every queued text before it takes the next frame.
    std::deque<std::pair<bool, std::string>> texts;  // (link lost event?, text)
    std::deque<NAVRIX::scene_t> frames;
    std::vector<NAVRIX::scene_t> spare;
    bool quit = false;
    // While this is false, deliver_ drops new frames and run() recycles any frame it dequeues
    // without calling frame_sink.
    bool delivering = false;
    // set_delivery(false) waits until this is false, so when it returns no frame callback is still
    // running.
    bool in_frame_callback = false;
    // Lets set_delivery and shutdown_io tell whether they were called from inside a sink, where
    // waiting or joining would deadlock.
    std::thread::id thread_id;
    uint64_t delivered = 0;
    uint64_t overrun = 0;
    FrameSink frame_sink;
    TextSink text_sink;
    TextSink lost_sink;

    // Takes the shared_ptr by value, so the Delivery outlives the Transport if the transport is
    // closed or destroyed from within a callback. quit ends the loop even while texts or frames
    // are still queued.
    static void run(std::shared_ptr<Delivery> d) {
        std::unique_lock<std::mutex> l(d->m);
        d->thread_id = std::this_thread::get_id();
        d->cv.notify_all();
        for (;;) {
            d->cv.wait(l, [&] { return d->quit || !d->texts.empty() || !d->frames.empty(); });
            if (d->quit) return;
            if (!d->texts.empty()) {
                auto [lost, t] = std::move(d->texts.front());
                d->texts.pop_front();
                // The lock is released around the sink, so deliver_, on_message and fail_link can
                // queue more items while a slow callback runs.
                l.unlock();
                if (lost) {
                    if (d->lost_sink) d->lost_sink(t);
                } else if (d->text_sink) {
                    d->text_sink(t);
                }
                l.lock();
                continue;
            }
            NAVRIX::scene_t s = std::move(d->frames.front());
            d->frames.pop_front();
            if (d->delivering) {
                d->in_frame_callback = true;
                l.unlock();
                if (d->frame_sink) d->frame_sink(s);
                l.lock();
                d->in_frame_callback = false;
                ++d->delivered;
                // Wakes set_delivery(false), which is waiting for in_frame_callback to clear.
                d->cv.notify_all();
            }
            // Once three spare buffers are held, any further frame is destroyed here.
            if (d->spare.size() < kSpareScenes) d->spare.push_back(std::move(s));
        }
    }
};

// udp_buf_ is 64 KiB, which is larger than any UDP payload, so recvmsg never truncates a datagram.
Transport::Transport(FrameSink frames, TextSink texts, Timing timing)
    : timing_(timing), tcp_(io_), udp_(io_), heartbeat_(io_), expiry_(io_), delivery_(std::make_shared<Delivery>()),
      udp_buf_(64 * 1024) {
    delivery_->frame_sink = std::move(frames);
    delivery_->text_sink = std::move(texts);
    // Closed frames go to the delivery thread's queue; the assembler's buffer
    // is swapped for a spare one, so no frame is copied.
    deliver_ = [d = delivery_.get()](NAVRIX::scene_t& s) {
        std::lock_guard<std::mutex> l(d->m);
        // With delivery off, the frame stays in s and the assembler keeps its buffer.
        if (!d->delivering) return;
        if (d->frames.size() >= kFrameQueueDepth) {
            d->frames.pop_front();
            ++d->overrun;
        }
        d->frames.push_back(std::move(s));
        // Swaps in a spare buffer, so the assembler's next frame reuses memory freed by run().
        if (!d->spare.empty()) {
            s = std::move(d->spare.back());
            d->spare.pop_back();
        } else {
            s = NAVRIX::scene_t();
        }
        d->cv.notify_all();
    };
}

void Transport::set_lost_sink(TextSink lost) { delivery_->lost_sink = std::move(lost); }

// close() returns at once for a link that was never opened, so destroying a closed transport costs
// nothing.
Transport::~Transport() { close(); }

// ---- opening ---------------------------------------------------------------------

bool Transport::open(const std::string& device_ip, int device_port, const std::string& host_ip, int host_port,
                     std::string* error) {
    // Sets closing_ before shutdown_io, so that failures raised while the sockets close queue no
    // lost texts. It then resets the state to Closed so open() can be tried again.
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        closing_ = true;
        shutdown_io();
        state_ = State::Closed;
        return false;
    };
    // A link that is open (or being opened, or lost but not yet closed) stays
    // as it is: refuse without touching it.
    if (state_.load() != State::Closed || io_thread_.joinable()) {
        if (error) *error = "link already in use";
        return false;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timing_.connect_ms);
    // Clamped at 0. For example, a connect that took 2000 ms of the default 2750 leaves the hello
    // min(750, 1500) = 750 ms.
    auto remaining_ms = [&] {
        return int(std::max<int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
    };

    error_code ec;
    const auto dev = asio::ip::make_address_v4(device_ip, ec);
    if (ec) return fail("invalid device address \"" + device_ip + "\"");
    // The device port must lie in 1..65535, while the host port may be 0, which asks the kernel
    // for any free port.
    if (device_port < 1 || device_port > 65535) return fail("invalid device port " + std::to_string(device_port));
    const auto host = asio::ip::make_address_v4(host_ip.empty() ? std::string("0.0.0.0") : host_ip, ec);
    if (ec) return fail("invalid host address \"" + host_ip + "\"");
    if (host_port < 0 || host_port > 65535) return fail("invalid host port " + std::to_string(host_port));
    device_addr_ = dev;

    // The UDP socket is bound before TCP connects, so the hello can announce the port the kernel
    // actually chose.
    udp_.open(udp::v4(), ec);
    if (!ec) udp_.bind(udp::endpoint(host, uint16_t(host_port)), ec);
    if (ec) return fail("cannot open the frame socket on " + host.to_string() + ":" + std::to_string(host_port) +
                        ": " + ec.message());
    error_code ignore;
    // The 8 MiB request is best effort: a refusal or a cap set by the kernel is ignored.
    udp_.set_option(asio::socket_base::receive_buffer_size(8 * 1024 * 1024), ignore);
    // Arrival times from the kernel (SCM_TIMESTAMPNS with every datagram).
    const int on = 1;
    ::setsockopt(udp_.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    udp_.non_blocking(true, ignore);
    udp_local_ = udp_.local_endpoint(ec);

    // Opening lets request() send the hello and calibration requests before the link counts as
    // open.
    state_ = State::Opening;
    // Keeps io_.run() from returning while no handler is queued; shutdown_io resets it before
    // stopping.
    work_.emplace(asio::make_work_guard(io_));
    io_thread_ = std::thread([this] { io_.run(); });
    delivery_thread_ = std::thread(&Delivery::run, delivery_);

    // TCP connect, bounded by the deadline.
    struct ConnectResult {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        error_code ec;
        asio::ip::address local;
    };
    auto cr = std::make_shared<ConnectResult>();
    // async_connect runs on the I/O thread because tcp_ is touched only there. cr is shared, so a
    // completion that arrives after a timeout still writes into live memory.
    asio::post(io_, [this, cr, ep = tcp::endpoint(dev, uint16_t(device_port))] {
        tcp_.async_connect(ep, [this, cr](const error_code& e) {
            std::lock_guard<std::mutex> l(cr->m);
            cr->ec = e;
            if (!e) {
                error_code ig;
                tcp_.set_option(tcp::no_delay(true), ig);
                cr->local = tcp_.local_endpoint(ig).address();
            }
            cr->done = true;
            cr->cv.notify_all();
        });
    });
    {
        std::unique_lock<std::mutex> l(cr->m);
        if (!cr->cv.wait_until(l, deadline, [&] { return cr->done; })) {
            l.unlock();
            return fail("no answer from " + device_ip + ":" + std::to_string(device_port) + " within " +
                        std::to_string((timing_.connect_ms + 999) / 1000) + " s");
        }
        if (cr->ec) return fail("cannot connect to " + device_ip + ":" + std::to_string(device_port) + ": " +
                                cr->ec.message());
    }
    // Without this, the first heartbeat would measure idle time from 0 and end the link at once.
    last_rx_ms_ = steady_ms();
    asio::post(io_, [this] { start_tcp_read(); });

    // Hello: who we are and where frames go.
    const asio::ip::address udp_ip = host.is_unspecified() ? cr->local : asio::ip::address(host);
    nlohmann::json hello = {{"protocol", wire::kProtocolVersion},
                            {"client", library_info()},
                            {"udp_ip", udp_ip.to_string()},
                            {"udp_port", udp_local_.port()}};
    // A timeout here does not call fail_link, because the state is still Opening; fail() reports
    // the error instead.
    auto rep = request(wire::MsgType::Hello, hello.dump(), std::min(remaining_ms(), timing_.command_ms));
    if (!rep) return fail("the device did not answer the hello");
    if (!rep->ok())
        return fail(std::string("the device refused the connection (") +
                    wire::status_text(wire::Status(rep->status)) + "): " + rep->text());
    // Parses with exceptions off, so malformed JSON yields a discarded value that fails the
    // is_object check.
    device_info_ = nlohmann::json::parse(rep->body.begin(), rep->body.end(), nullptr, false);
    if (!device_info_.is_object()) return fail("malformed hello reply");
    // frame_endpoint() and every DatagramInfo destination then show the announced address rather
    // than 0.0.0.0.
    udp_local_ = udp::endpoint(udp_ip, udp_local_.port());

    rep = request(wire::MsgType::GetCalibration, std::string(), std::min(remaining_ms(), timing_.command_ms));
    if (!rep || !rep->ok()) return fail("the device did not send its calibration");
    auto cal = wire::decode_calibration_blob(rep->body.data(), rep->body.size());
    if (!cal) return fail("malformed calibration from the device");
    calibration_ = *cal;

    // Set before the timers are posted, because their handlers stop as soon as the state is not
    // Open.
    state_ = State::Open;
    asio::post(io_, [this] {
        // The assembler is used only on the I/O thread, so it receives the calibration there.
        assembler_.add_calibration(calibration_);
        start_udp_receive();
        start_heartbeat();
        start_expiry();
    });
    return true;
}

// ---- requests ----------------------------------------------------------------------

std::optional<Transport::Reply> Transport::request(wire::MsgType type, const std::string& body, int timeout_ms) {
    return request(type, std::vector<uint8_t>(body.begin(), body.end()), timeout_ms);
}

std::optional<Transport::Reply> Transport::request(wire::MsgType type, const std::vector<uint8_t>& body,
                                                   int timeout_ms) {
    // A Closed or Lost link answers nullopt at once, without sending anything.
    const State st = state_.load();
    if (st != State::Open && st != State::Opening) return std::nullopt;
    if (timeout_ms < 0) timeout_ms = timing_.command_ms;
    // On wrap-around, 0 is skipped, so a reply can never be mistaken for an event.
    uint32_t seq = ++seq_;
    if (seq == 0) seq = ++seq_;  // 0 is for events
    auto w = std::make_shared<Waiter>();
    {
        std::lock_guard<std::mutex> l(req_mutex_);
        // The waiter is registered before the message is posted, so even an instant reply finds
        // it.
        pending_[seq] = w;
    }
    auto bytes = wire::encode_control(uint8_t(type), 0, seq, body.data(), body.size());
    // Posted to the I/O thread, because write_queue_ and tcp_ belong to that thread.
    asio::post(io_, [this, b = std::move(bytes)]() mutable { send_raw(std::move(b)); });
    bool got;
    {
        std::unique_lock<std::mutex> l(w->m);
        // done is set either by on_message with the reply or by wake_all_waiters when the link
        // goes down.
        got = w->cv.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return w->done; });
    }
    {
        std::lock_guard<std::mutex> l(req_mutex_);
        // After this erase, a late reply finds no waiter and on_message drops it.
        pending_.erase(seq);
    }
    if (!got) {
        // Only an Open link is failed here; during open() a missing reply is left for fail() to
        // report.
        if (state_.load() == State::Open) fail_link("no reply from the device within " + std::to_string(timeout_ms) + " ms");
        return std::nullopt;
    }
    std::lock_guard<std::mutex> l(w->m);
    if (w->lost) return std::nullopt;
    return w->reply;
}

// Called only on the I/O thread, so it calls send_raw directly. on_message erases the entry when
// the reply arrives; check_data erases it if no reply comes.
uint32_t Transport::request_async(wire::MsgType type, std::function<void(const Reply&)> done) {
    uint32_t seq = ++seq_;
    if (seq == 0) seq = ++seq_;
    auto w = std::make_shared<Waiter>();
    w->on_reply = std::move(done);
    {
        std::lock_guard<std::mutex> l(req_mutex_);
        pending_[seq] = w;
    }
    send_raw(wire::encode_control(uint8_t(type), 0, seq, nullptr, 0));
    return seq;
}

// Marks every unanswered waiter as lost, so blocked request() calls return nullopt. on_reply
// callbacks are not called, and the entries stay until their owners erase them.
void Transport::wake_all_waiters() {
    std::lock_guard<std::mutex> l(req_mutex_);
    for (auto& kv : pending_) {
        std::lock_guard<std::mutex> wl(kv.second->m);
        if (kv.second->done) continue;
        kv.second->done = true;
        kv.second->lost = true;
        kv.second->cv.notify_all();
    }
}

// ---- I/O thread --------------------------------------------------------------------

void Transport::send_raw(std::vector<uint8_t> bytes) {
    // Once the socket is closed, the message is dropped.
    if (!tcp_.is_open()) return;
    write_queue_.push_back(std::move(bytes));
    // A write starts only when the queue was empty; otherwise the completion handler chains to the
    // next one. This keeps one async_write in flight and the messages in order.
    if (write_queue_.size() == 1) write_next();
}

void Transport::write_next() {
    if (write_queue_.empty() || !tcp_.is_open()) return;
    // The buffer points into the deque's front element, and push_back on a deque does not move
    // existing elements.
    asio::async_write(tcp_, asio::buffer(write_queue_.front()), [this](const error_code& ec, std::size_t) {
        if (ec) {
            // operation_aborted comes from close_sockets, so it is not reported as a failure.
            if (ec != asio::error::operation_aborted) fail_link("control link write failed: " + ec.message());
            write_queue_.clear();
            return;
        }
        write_queue_.pop_front();
        write_next();
    });
}

void Transport::start_tcp_read() {
    tcp_.async_read_some(asio::buffer(tcp_buf_), [this](const error_code& ec, std::size_t n) {
        if (ec) {
            if (ec == asio::error::operation_aborted) return;
            fail_link(ec == asio::error::eof ? std::string("the device closed the connection")
                                             : "control link error: " + ec.message());
            return;
        }
        // Any bytes received count as a sign of life for the heartbeat, replies and events alike.
        last_rx_ms_ = steady_ms();
        parser_.feed(tcp_buf_.data(), n);
        while (auto m = parser_.next()) on_message(std::move(*m));
        if (parser_.broken()) {
            fail_link("malformed data on the control link");
            return;
        }
        start_tcp_read();
    });
}

void Transport::on_message(wire::ControlStreamParser::Message&& m) {
    if (m.header.type & wire::kReplyBit) {
        std::shared_ptr<Waiter> w;
        {
            std::lock_guard<std::mutex> l(req_mutex_);
            auto it = pending_.find(m.header.seq);
            if (it != pending_.end()) {
                w = it->second;
                // Async waiters are erased here; synchronous ones are left for request() to erase
                // after it wakes.
                if (w->on_reply) pending_.erase(it);
            }
        }
        // Any reply clears the ping flag, not only the ping's own reply.
        ping_outstanding_ = false;
        // Pings are never registered in pending_, so their replies end here.
        if (!w) return;  // a ping's reply, or one that came too late
        if (w->on_reply) {
            Reply r;
            r.status = wire::Status(m.header.status);
            r.body = std::move(m.body);
            w->on_reply(r);
            return;
        }
        std::lock_guard<std::mutex> l(w->m);
        w->reply.status = wire::Status(m.header.status);
        w->reply.body = std::move(m.body);
        w->done = true;
        w->cv.notify_all();
        return;
    }
    if (m.header.type == uint8_t(wire::MsgType::Event)) {
        std::lock_guard<std::mutex> l(delivery_->m);
        delivery_->texts.emplace_back(false, std::string(m.body.begin(), m.body.end()));
        delivery_->cv.notify_all();
    }
    // Anything else from the device is not for us: ignored.
}

void Transport::start_heartbeat() {
    // Ticks at a quarter of heartbeat_ms, but no faster than every 50 ms; the default 1000 ms
    // gives 250 ms.
    heartbeat_.expires_after(std::chrono::milliseconds(std::max(50, timing_.heartbeat_ms / 4)));
    heartbeat_.async_wait([this](const error_code& ec) {
        if (ec || state_.load() != State::Open) return;
        const int64_t idle = steady_ms() - last_rx_ms_.load();
        if (idle > timing_.link_timeout_ms) {
            fail_link("no answer from the device for " + std::to_string(idle / 1000) + " s");
            return;
        }
        // With the defaults, a ping goes out after 1000 ms of silence and the link fails after
        // 3000 ms. At most one ping is outstanding at a time.
        if (idle > timing_.heartbeat_ms && !ping_outstanding_) {
            ping_outstanding_ = true;
            uint32_t seq = ++seq_;
            if (seq == 0) seq = ++seq_;
            send_raw(wire::encode_control(uint8_t(wire::MsgType::Ping), 0, seq, nullptr, 0));
        }
        check_data(steady_ms());
        // check_data may have failed the link, in which case the timer is not re-armed.
        if (state_.load() != State::Open) return;
        start_heartbeat();
    });
}

// While running, frames are expected only when the device says it sends
// them: in sync mode Capture without captures, or with a device that sends
// nothing, silence is no fault. So once frames stop, the device is asked for
// its count of frames sent; if that grows while nothing arrives for
// data_timeout_ms, the frames are not reaching this host (address, port,
// firewall, cable) and the link counts as lost.
void Transport::check_data(int64_t now) {
    const bool running = delivering_.load();
    // When running starts, the silence is measured from that moment and any earlier baseline is
    // dropped.
    if (running && !was_delivering_) {
        last_data_ms_ = now;
        status_base_valid_ = false;
    }
    was_delivering_ = running;
    if (!running) {
        status_base_valid_ = false;
        return;
    }
    // A status request unanswered for link_timeout_ms is abandoned, and its entry is erased so a
    // late reply is ignored.
    if (status_outstanding_) {
        if (now - status_sent_ms_ < timing_.link_timeout_ms) return;
        // No answer to the status request (the heartbeat watches the link itself).
        std::lock_guard<std::mutex> l(req_mutex_);
        pending_.erase(status_seq_);
        status_outstanding_ = false;
    }
    // With the defaults, once frames stop the device is asked about 1000 ms later, and then at
    // most once every 1000 ms.
    if (now - last_data_ms_ < timing_.data_check_ms || now - status_sent_ms_ < timing_.data_check_ms) return;
    status_outstanding_ = true;
    status_sent_ms_ = now;
    // This snapshot lets on_status tell whether frames arrived while the request was on its way.
    const uint64_t rx = device_datagrams_;
    status_seq_ = request_async(wire::MsgType::GetStatus, [this, rx](const Reply& r) { on_status(r, rx); });
}

void Transport::on_status(const Reply& r, uint64_t rx_when_asked) {
    status_outstanding_ = false;
    if (!delivering_.load() || state_.load() != State::Open) return;
    auto st = nlohmann::json::parse(r.body.begin(), r.body.end(), nullptr, false);
    const bool sending = r.ok() && st.is_object() && st.value("running", false) && st.contains("frames_sent") &&
                         st["frames_sent"].is_number_unsigned();
    if (!sending || device_datagrams_ != rx_when_asked) {
        status_base_valid_ = false;  // nothing expected, or frames arrived meanwhile
        return;
    }
    const uint64_t sent = st["frames_sent"].get<uint64_t>();
    // The first usable answer sets the baseline, and so does an answer given after frames have
    // arrived since then or after the counter went backwards.
    if (!status_base_valid_ || status_base_rx_ != rx_when_asked || sent < status_base_sent_) {
        status_base_valid_ = true;
        status_base_sent_ = sent;
        status_base_rx_ = rx_when_asked;
        return;
    }
    const int64_t quiet = steady_ms() - last_data_ms_;
    // For example, with a baseline of 100: frames_sent of 102 and 3000 ms of quiet end the link,
    // while 101 does not.
    if (sent >= status_base_sent_ + 2 && quiet >= timing_.data_timeout_ms)
        fail_link("no frames arrived for " + std::to_string(quiet / 1000) + " s although the device sent " +
                  std::to_string(sent - status_base_sent_) +
                  " meanwhile (check the host address and port, and the firewall)");
}

// Frames whose missing packets will not come any more are closed when the
// device has been silent for the assembler's idle limit; datagrams waiting
// in the socket are read first (they may complete a frame).
void Transport::start_expiry() {
    // For example, an idle limit of 100 ms gives a 25 ms step, and 1 s is capped at 50 ms.
    const auto step = std::clamp<uint64_t>(assembler_.idle_limit_ns() / 4, 2'000'000, 50'000'000);
    expiry_.expires_after(std::chrono::nanoseconds(step));
    expiry_.async_wait([this](const error_code& ec) {
        if (ec || state_.load() != State::Open) return;
        error_code e;
        // Expiry runs only when the socket is empty, so queued datagrams can still complete frames
        // first; an error from available() skips this round.
        if (assembler_.busy() && udp_.available(e) == 0 && !e) {
            // Uses wall-clock ns, because arrival times from SCM_TIMESTAMPNS are on that clock as
            // well.
            assembler_.expire(wall_clock_ns(), deliver_);
            publish_stats();
        }
        start_expiry();
    });
}

void Transport::start_udp_receive() {
    // Waits only for readiness; drain_udp then reads with recvmsg to obtain the timestamp control
    // messages.
    udp_.async_wait(udp::socket::wait_read, [this](const error_code& ec) {
        // A closed socket ends the loop; any other error just re-arms the wait.
        if (ec == asio::error::operation_aborted || !udp_.is_open()) return;
        if (!ec) drain_udp();
        start_udp_receive();
    });
}

// Reads what the socket holds, each datagram with the kernel's arrival time.
void Transport::drain_udp() {
    for (std::size_t i = 0; i < kDrainBatch; ++i) {
        sockaddr_storage from{};
        iovec iov{udp_buf_.data(), udp_buf_.size()};
        // Room for one timespec, plus slack for other control messages.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec)) + 64];
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(udp_.native_handle(), &msg, MSG_DONTWAIT);
        if (n < 0) {
            // An EINTR retry still uses up one turn of the batch.
            if (errno == EINTR) continue;
            return;  // drained (or an error the next wait reports)
        }
        uint64_t arrival = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec ts{};
                std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                arrival = uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
            }
        if (!arrival) arrival = wall_clock_ns();
        if (msg.msg_namelen > sizeof from) continue;
        // data() exposes the endpoint's sockaddr storage, and resize sets its length, so the
        // family in the copied bytes decides between v4 and v6.
        std::memcpy(udp_from_.data(), &from, msg.msg_namelen);
        udp_from_.resize(msg.msg_namelen);
        on_datagram(std::size_t(n), arrival);
    }
}

void Transport::publish_stats() {
    std::lock_guard<std::mutex> l(stats_mutex_);
    stats_.assembler = assembler_.stats();
}

void Transport::on_datagram(std::size_t n, uint64_t arrival) {
    {
        // udp_buf_ is overwritten by the next recvmsg, so observers must copy what they keep.
        std::lock_guard<std::mutex> l(obs_mutex_);
        if (!observers_.empty()) {
            DatagramInfo info;
            info.data = udp_buf_.data();
            info.size = n;
            info.source = udp_from_;
            info.destination = udp_local_;
            info.arrival_ns = arrival;
            for (auto& kv : observers_) kv.second(info);
        }
    }
    // Only the address is compared, so a datagram from any port of the device is accepted.
    const bool foreign = udp_from_.address() != device_addr_;
    if (!foreign) {
        // Frame data counts as data; the calibration packets a device sends
        // between frames say nothing about whether frames get through.
        if (n > 4 && udp_buf_[0] == wire::kUdpMagic0 && udp_buf_[1] == wire::kUdpMagic1 &&
            udp_buf_[3] == uint8_t(wire::UdpType::FrameData)) {
            ++device_datagrams_;
            last_data_ms_ = steady_ms();
        }
        // Every datagram from the device goes to the assembler, calibration packets included.
        assembler_.push(udp_buf_.data(), n, arrival, deliver_);
    }
    std::lock_guard<std::mutex> l(stats_mutex_);
    ++stats_.datagrams;
    if (foreign) ++stats_.foreign_datagrams;
    stats_.assembler = assembler_.stats();
}

// ---- delivery, failure, closing ----------------------------------------------------

void Transport::set_delivery(bool on) {
    // Set first, so check_data on the I/O thread sees the change without taking the lock.
    delivering_ = on;
    std::unique_lock<std::mutex> l(delivery_->m);
    delivery_->delivering = on;
    if (on) return;
    // Frames still queued are discarded; the one being delivered finishes.
    delivery_->frames.clear();
    if (std::this_thread::get_id() == delivery_->thread_id) return;  // called from the callback itself
    delivery_->cv.wait(l, [&] { return !delivery_->in_frame_callback; });
}

void Transport::fail_link(const std::string& reason) {
    if (closing_.load()) return;
    State st = State::Open;
    // The compare-exchange lets exactly one caller move Open or Opening to Lost. Only the Open
    // case queues texts, because open() reports its own failure.
    const bool was_open = state_.compare_exchange_strong(st, State::Lost);
    if (!was_open) {
        st = State::Opening;
        if (!state_.compare_exchange_strong(st, State::Lost)) return;  // already lost or closed
    }
    delivering_ = false;
    {
        std::lock_guard<std::mutex> l(delivery_->m);
        delivery_->delivering = false;
        delivery_->frames.clear();
        if (was_open) {
            // The text is queued ahead of the lost event, so text_sink sees the reason before
            // lost_sink is called.
            delivery_->texts.emplace_back(false, "[ZQ] Connection to the device lost: " + reason);
            delivery_->texts.emplace_back(true, reason);
        }
        delivery_->cv.notify_all();
    }
    // fail_link may run on a caller's thread (after a request timeout), so closing the sockets is
    // left to the I/O thread.
    asio::post(io_, [this] { close_sockets(); });
    wake_all_waiters();
}

void Transport::close_sockets() {
    error_code ig;
    heartbeat_.cancel();
    expiry_.cancel();
    tcp_.close(ig);
    udp_.close(ig);
}

void Transport::shutdown_io() {
    // The I/O thread is stopped first, so no handler is still using the sockets when they are
    // closed below.
    if (io_thread_.joinable()) {
        work_.reset();
        io_.stop();
        io_thread_.join();
    }
    close_sockets();  // the I/O thread is gone (or never ran): ours to close
    wake_all_waiters();
    // The delivery thread: stop it; from within one of its own callbacks it
    // cannot be joined, so let it finish on its own (it holds its state).
    if (delivery_thread_.joinable()) {
        {
            std::lock_guard<std::mutex> l(delivery_->m);
            delivery_->quit = true;
            delivery_->delivering = false;
            delivery_->cv.notify_all();
        }
        // Detached when close() was called from a sink on the delivery thread; the thread exits
        // once the sink returns.
        if (delivery_thread_.get_id() == std::this_thread::get_id())
            delivery_thread_.detach();
        else
            delivery_thread_.join();
    }
}

void Transport::close() {
    const State st = state_.load();
    // A Lost link still has threads to stop, so only a fully closed one returns here.
    if (st == State::Closed && !io_thread_.joinable() && !delivery_thread_.joinable()) return;
    // Runs before closing_ and Bye, so that, unless close() is called from the callback, no frame
    // callback is running when close() returns.
    set_delivery(false);
    closing_ = true;  // from here on a failing link is no news
    // If Bye times out, fail_link does nothing, because closing_ is already set.
    if (st == State::Open) request(wire::MsgType::Bye, std::string(), timing_.bye_ms);
    shutdown_io();
    // The I/O thread is gone: the assembler is ours now. Frames still in
    // collection are closed (and counted); nobody receives them any more.
    assembler_.flush(FrameAssembler::Sink());
    publish_stats();
    state_ = State::Closed;
}

LinkStats Transport::stats() const {
    LinkStats s;
    {
        // The two locks are taken one after the other, never nested.
        std::lock_guard<std::mutex> l(stats_mutex_);
        s = stats_;
    }
    std::lock_guard<std::mutex> l(delivery_->m);
    s.frames_delivered = delivery_->delivered;
    s.frames_overrun = delivery_->overrun;
    return s;
}

int Transport::add_datagram_observer(DatagramObserver obs) {
    std::lock_guard<std::mutex> l(obs_mutex_);
    // Handles start at 1 and only grow, so a removed handle is never given out again.
    const int h = next_observer_++;
    observers_[h] = std::move(obs);
    return h;
}

void Transport::remove_datagram_observer(int handle) {
    std::lock_guard<std::mutex> l(obs_mutex_);
    // Removing an unknown or already removed handle does nothing.
    observers_.erase(handle);
}

}  // namespace zq
