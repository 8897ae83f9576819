/*
 * Runs one broadcast-capable UDP socket whose receive handler and sends all execute on a single
 * asio I/O thread. Answers go through parse_answer into an AnswerList, and counters go into
 * ChannelStats. Both are shared with callers under mutex_. open() must come before send(). close()
 * stops the context, joins the thread and destroys the socket, and the destructor calls it.
 */
#include "zq_discovery_channel.h"

#include <array>
#include <chrono>
#include <future>

#include <boost/asio.hpp>

#include "zq_interfaces.h"

namespace zq {
namespace discovery {

namespace asio = boost::asio;
using asio::ip::udp;

struct Channel::Io {
    asio::io_context ctx;
    udp::socket socket{ctx};
    udp::endpoint from;
    std::array<uint8_t, 2048> buf{};  // larger than any answer: a longer datagram shows as a wrong size
};

// Only the target port is stored. No socket exists until open().
Channel::Channel(uint16_t discovery_port) : port_(discovery_port) {}

Channel::~Channel() { close(); }

bool Channel::open(std::string* error) {
    // Reopening first tears down any previous thread and socket, so two I/O threads never share
    // this object.
    close();
    io_ = std::make_unique<Io>();
    boost::system::error_code ec;
    io_->socket.open(udp::v4(), ec);
    if (!ec) io_->socket.set_option(asio::socket_base::broadcast(true), ec);
    // Port 0 lets the system pick an ephemeral port, which local_port() reports afterwards.
    if (!ec) io_->socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (ec) {
        if (error) *error = ec.message();
        // On failure io_ is cleared, so local_port() returns 0 and close() has nothing to stop.
        io_.reset();
        return false;
    }
    {
        std::lock_guard<std::mutex> lk(mutex_);
        list_.clear();
        stats_ = ChannelStats{};
    }
    stopping_ = false;
    // The first receive is armed before the thread starts. io_context::run() returns at once when
    // it has no pending work, so without this step the thread would exit immediately.
    receive_loop();
    thread_ = std::thread([this] { io_->ctx.run(); });
    open_ = true;
    return true;
}

void Channel::receive_loop() {
    io_->socket.async_receive_from(asio::buffer(io_->buf), io_->from, [this](boost::system::error_code ec, std::size_t n) {
        // Returning without rearming is what lets run() finish. This happens on cancellation,
        // during close, or once the socket is gone.
        if (ec == asio::error::operation_aborted || stopping_ || !io_->socket.is_open()) return;
        if (!ec) {
            // Parsing happens before the lock is taken, so the mutex only guards the list and
            // counter updates.
            auto info = parse_answer(io_->buf.data(), n);
            std::lock_guard<std::mutex> lk(mutex_);
            ++stats_.datagrams;
            if (!info) {
                ++stats_.malformed;
            } else {
                switch (list_.add(*info)) {
                case AnswerList::Added::New: ++stats_.accepted; break;
                case AnswerList::Added::Duplicate: ++stats_.duplicates; break;
                case AnswerList::Added::Full: ++stats_.over_limit; break;
                }
            }
        }
        // Errors such as a refused earlier send (ICMP) are not fatal: keep listening.
        receive_loop();
    });
}

bool Channel::send(const std::string& text) {
    if (!open_) return false;
    // Targets are recomputed on the caller's thread at every send, so interfaces that appear after
    // open() are used too.
    const auto targets = broadcast_targets(local_interfaces());
    // The promise is shared with the posted handler. If close() drops that handler unrun,
    // destroying the last owner breaks the promise, and get() then throws the caught future_error.
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    auto payload = std::make_shared<std::string>(text);
    // The socket belongs to the I/O thread: send from there.
    asio::post(io_->ctx, [this, targets, payload, done] {
        bool any = false;
        uint64_t ok = 0, failed = 0;
        for (uint32_t t : targets) {
            boost::system::error_code ec;
            io_->socket.send_to(asio::buffer(*payload), udp::endpoint(asio::ip::address_v4(t), port_), 0, ec);
            if (ec) {
                ++failed;
            } else {
                ++ok;
                any = true;
            }
        }
        {
            std::lock_guard<std::mutex> lk(mutex_);
            stats_.sends_ok += ok;
            stats_.sends_failed += failed;
        }
        // Reports true when at least one target accepted the datagram. Failed targets are only
        // counted.
        done->set_value(any);
    });
    // After 2 s the call returns false, but the posted send may still run later and add to the
    // counters.
    if (result.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return false;
    try {
        return result.get();
    } catch (const std::future_error&) {  // the channel closed before the send ran
        return false;
    }
}

std::vector<ip_info_t> Channel::devices() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return list_.devices();
}

ChannelStats Channel::stats() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return stats_;
}

uint16_t Channel::local_port() const {
    // Returns 0 both when closed and when the socket cannot report its endpoint.
    if (!io_) return 0;
    boost::system::error_code ec;
    auto ep = io_->socket.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

void Channel::close() {
    // Cleared first, so concurrent send() calls refuse at once.
    open_ = false;
    if (!io_) return;
    // Set before stopping, so a receive completion that still runs returns without touching the
    // list.
    stopping_ = true;
    // Stop the I/O thread first; the socket is then ours to close (a close
    // posted to the context could be dropped by the stop).
    io_->ctx.stop();
    if (thread_.joinable()) thread_.join();
    boost::system::error_code ec;
    io_->socket.close(ec);
    // Destroying the context drops any still-queued send handlers, which breaks their promises as
    // described in send().
    io_.reset();
}

}  // namespace discovery
}  // namespace zq
