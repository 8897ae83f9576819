/*
 * Serves the emulator's TCP control connection with Boost.Asio, one client at a time. The first
 * client gets a Session; any further client meets a short-lived Refusal that answers its first
 * request with Busy and then closes. Each read feeds the session's stream parser, and every
 * complete message is answered in order through handle, where registered handlers take precedence
 * over the built-in cases. Replies are queued so only one async_write runs at a time. A session
 * ends on Bye, a read error, malformed data, idle timeout or close(), and ending it stops the UDP
 * streamer and calls the session-end callback.
 */
#include "control_server.h"

#include "emu_log.h"
#include "zq_model.h"

namespace emu {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;
using zq::wire::MsgType;
using zq::wire::Status;

// Shared ownership keeps a session alive while its async operations hold a pointer to it, even
// after the server has dropped it.
struct ControlServer::Session : std::enable_shared_from_this<Session> {
    explicit Session(tcp::socket s) : sock(std::move(s)), idle(sock.get_executor()) {}
    tcp::socket sock;
    asio::steady_timer idle;
    zq::wire::ControlStreamParser parser;
    std::array<uint8_t, 64 * 1024> buf{};
    // The front buffer is the one being written, so it stays valid until its write completes.
    std::deque<std::vector<uint8_t>> out;
    std::string peer;
    bool closing = false;  // close once the queue is written

    // Starts writing only when the queue was empty; otherwise the running write chain picks the
    // reply up, which keeps replies in order with one async_write at a time.
    void send(std::vector<uint8_t> bytes) {
        out.push_back(std::move(bytes));
        if (out.size() == 1) write_next();
    }
    void write_next() {
        // The queue is drained: a session already ended closes now, after its last reply has gone
        // out.
        if (out.empty()) {
            if (closing) {
                error_code ig;
                sock.shutdown(tcp::socket::shutdown_both, ig);
                sock.close(ig);
            }
            return;
        }
        auto self = shared_from_this();
        asio::async_write(sock, asio::buffer(out.front()), [self](const error_code& ec, std::size_t) {
            // On a write error the rest of the queue is dropped and the chain stops; the socket is
            // left as it is.
            if (ec) {
                self->out.clear();
                return;
            }
            self->out.pop_front();
            self->write_next();
        });
    }
};

ControlServer::ControlServer(asio::io_context& io, DeviceState& state, UdpStreamer& streamer, FrameSource& source,
                             int client_idle_ms)
    : io_(io), state_(state), streamer_(streamer), source_(source), idle_ms_(client_idle_ms), acceptor_(io) {}

ControlServer::~ControlServer() { close(); }

// Binds IPv4 only. Each step runs only if the previous one succeeded, and a single message names
// the failure; accepting starts only on success.
bool ControlServer::listen(const std::string& ip, int port, std::string& error) {
    error_code ec;
    auto addr = asio::ip::make_address_v4(ip, ec);
    if (ec) {
        error = "invalid address " + ip;
        return false;
    }
    const tcp::endpoint ep(addr, uint16_t(port));
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error = "cannot listen on " + ip + ":" + std::to_string(port) + ": " + ec.message();
        return false;
    }
    accept();
    return true;
}

tcp::endpoint ControlServer::local_endpoint() const {
    error_code ec;
    // The error is ignored, so an acceptor that is not open gives a default endpoint.
    return acceptor_.local_endpoint(ec);
}

// Keyed by the raw type byte. A later registration replaces an earlier one, and a handler
// overrides the built-in case for the same type.
void ControlServer::register_handler(MsgType type, Handler h) { handlers_[uint8_t(type)] = std::move(h); }

void ControlServer::send_event(const std::string& text) {
    // Posted so that session_ is touched only on the io_context; the event is dropped when no
    // client is connected.
    asio::post(io_, [this, text] {
        if (session_ && !session_->closing)
            session_->send(zq::wire::encode_control(uint8_t(MsgType::Event), 0, 0, text));
    });
}

// Also run by the destructor. Closing the acceptor makes the pending accept complete with
// operation_aborted, which ends the accept loop.
void ControlServer::close() {
    error_code ig;
    acceptor_.close(ig);
    if (session_) end_session("server closing");
}

void ControlServer::accept() {
    acceptor_.async_accept([this](const error_code& ec, tcp::socket sock) {
        // Once the acceptor is closed the loop stops; any other failed accept is retried by the
        // accept() below.
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
        if (!ec) {
            error_code ig;
            // With Nagle off, small replies go out at once.
            sock.set_option(tcp::no_delay(true), ig);
            auto rep = sock.remote_endpoint(ig);
            const std::string peer = rep.address().to_string() + ":" + std::to_string(rep.port());
            // A second client is refused for as long as the first keeps its session.
            if (session_) {
                log("refused " + peer + ": busy with " + session_->peer);
                refuse(std::move(sock));
            } else {
                log("client " + peer + " connected");
                session_ = std::make_shared<Session>(std::move(sock));
                session_->peer = peer;
                arm_idle(session_);
                read_session(session_);
            }
        }
        accept();
    });
}

void ControlServer::arm_idle(std::shared_ptr<Session> s) {
    // A client that falls silent is let go (the library pings every second).
    s->idle.expires_after(std::chrono::milliseconds(idle_ms_));
    s->idle.async_wait([this, s](const error_code& e) {
        // Comparing with session_ ignores the timer of a session that has already ended.
        if (!e && session_ == s) end_session("client silent for " + std::to_string(idle_ms_ / 1000) + " s");
    });
}

void ControlServer::read_session(std::shared_ptr<Session> s) {
    s->sock.async_read_some(asio::buffer(s->buf), [this, s](const error_code& e, std::size_t n) {
        // Completions for a session that has already ended are ignored.
        if (session_ != s) return;
        if (e) {
            end_session(e == asio::error::eof ? "client closed the connection" : e.message());
            return;
        }
        // Any received data counts as activity, so the idle time is measured from the last read.
        arm_idle(s);
        s->parser.feed(s->buf.data(), n);
        // One read may carry several messages, and each is answered in turn; a partial message
        // stays in the parser until the next read.
        while (auto m = s->parser.next()) {
            Reply r = handle(*s, *m);
            // The reply has the request's type with the reply bit set, and it echoes the request's
            // sequence number.
            s->send(zq::wire::encode_control(uint8_t(m->header.type | zq::wire::kReplyBit), uint8_t(r.status),
                                             m->header.seq, r.body));
            if (m->header.type == uint8_t(MsgType::Bye)) {
                // The reply to Bye is already queued, so end_session leaves the socket open until
                // write_next has sent it.
                end_session("client said goodbye");
                return;
            }
            // If handling ended the session, the remaining parsed messages go unanswered.
            if (session_ != s) return;
        }
        // Once the parser reports broken data, the session ends after the replies already queued.
        if (s->parser.broken()) {
            end_session("malformed data from the client");
            return;
        }
        read_session(s);
    });
}

namespace {
// A second client: its first request is answered with Busy, then the
// connection closes; after 2 s of silence it closes anyway.
struct Refusal : std::enable_shared_from_this<Refusal> {
    tcp::socket sock;
    asio::steady_timer timer;
    std::array<uint8_t, 4096> buf{};
    zq::wire::ControlStreamParser parser;
    std::vector<uint8_t> out;
    std::string text;
    Refusal(tcp::socket s, std::string t) : sock(std::move(s)), timer(sock.get_executor()), text(std::move(t)) {}

    void start() {
        auto self = shared_from_this();
        timer.expires_after(std::chrono::seconds(2));
        timer.async_wait([self](const error_code& e) {
            if (!e) self->finish();
        });
        read();
    }
    void finish() {
        error_code ig;
        sock.shutdown(tcp::socket::shutdown_both, ig);
        sock.close(ig);
        // Cancelling the timer lets its handler drop its reference, so the Refusal is freed once
        // its pending operations finish.
        timer.cancel();
    }
    void read() {
        auto self = shared_from_this();
        sock.async_read_some(asio::buffer(buf), [self](const error_code& e, std::size_t n) {
            if (e) return self->finish();
            self->parser.feed(self->buf.data(), n);
            auto m = self->parser.next();
            // With no complete message yet, keep reading unless the parser reports broken data.
            if (!m) return self->parser.broken() ? self->finish() : self->read();
            self->out = zq::wire::encode_control(uint8_t(m->header.type | zq::wire::kReplyBit), uint8_t(Status::Busy),
                                                 m->header.seq, self->text);
            // out is a member so that it lives until the write completes; the connection closes
            // whatever the write's outcome.
            asio::async_write(self->sock, asio::buffer(self->out), [self](const error_code&, std::size_t) { self->finish(); });
        });
    }
};
}  // namespace

void ControlServer::refuse(tcp::socket sock) {
    const std::string text =
        "device busy: another client is connected (" + (session_ ? session_->peer : std::string("?")) + ")";
    std::make_shared<Refusal>(std::move(sock), text)->start();
}

// session_ is cleared first, so every pending callback that compares against it stops; a second
// call does nothing.
void ControlServer::end_session(const std::string& why) {
    auto s = session_;
    if (!s) return;
    session_.reset();
    streamer_.stop();
    error_code ig;
    s->idle.cancel(ig);
    s->closing = true;
    // With replies still queued, write_next closes the socket after the last one.
    if (s->out.empty()) {
        s->sock.shutdown(tcp::socket::shutdown_both, ig);
        s->sock.close(ig);
    }  // else: closed once the last reply is written
    log("client " + s->peer + " gone: " + why + "; streaming stopped");
    if (session_end_) session_end_();
}

// Cases that return {} answer with Reply's default status and an empty body.
ControlServer::Reply ControlServer::handle(Session& s, const zq::wire::ControlStreamParser::Message& m) {
    const std::string body(m.body.begin(), m.body.end());
    auto it = handlers_.find(m.header.type);
    if (it != handlers_.end()) return it->second(m);
    switch (MsgType(m.header.type)) {
    case MsgType::Hello: {
        // Parsing without exceptions: invalid JSON gives a discarded value, which is not an
        // object.
        auto j = nlohmann::json::parse(body, nullptr, false);
        if (!j.is_object()) return {Status::BadRequest, "hello must be a JSON object"};
        error_code ec;
        auto peer = s.sock.remote_endpoint(ec).address();
        asio::ip::address ip = peer;
        if (j.contains("udp_ip") && j["udp_ip"].is_string()) {
            auto a = asio::ip::make_address_v4(j["udp_ip"].get<std::string>(), ec);
            if (ec) return {Status::BadRequest, "udp_ip is not an IPv4 address"};
            if (!a.is_unspecified()) ip = a;
        }
        // Checked as a 64-bit value before the narrowing to uint16_t, so 70000 is refused rather
        // than wrapping to 4464.
        if (!j.contains("udp_port") || !j["udp_port"].is_number_integer() || j["udp_port"].get<int64_t>() < 1 ||
            j["udp_port"].get<int64_t>() > 65535)
            return {Status::BadRequest, "udp_port must be an integer 1..65535"};
        const udp::endpoint dest(ip, uint16_t(j["udp_port"].get<int>()));
        streamer_.set_destination(dest);
        log("client " + s.peer + " (" + (j.contains("client") && j["client"].is_string() ? j["client"].get<std::string>() : std::string("?")) +
            ") wants frames at " + dest.address().to_string() + ":" + std::to_string(dest.port()));
        const auto& cal = source_.calibration();
        nlohmann::json info = {{"serial_number", state_.serial()},
                               {"model", "RI-R"},
                               {"firmware", firmware_ ? firmware_() : std::string("emulator " ZQ_LIB_VERSION)},
                               {"protocol", zq::wire::kProtocolVersion},
                               {"rows", cal.rows},
                               {"cols", cal.cols},
                               {"ambient_cols", zq::model::ambient_width(cal.cols)},
                               {"max_echoes", 2},
                               {"calib_id", cal.id()},
                               {"udp_source_port", streamer_.local_port()}};
        return {Status::Ok, info.dump()};
    }
    case MsgType::GetCalibration: {
        auto blob = zq::wire::encode_calibration_blob(source_.calibration());
        return {Status::Ok, std::string(blob.begin(), blob.end())};
    }
    case MsgType::Run:
        streamer_.run();
        log("run");
        return {};
    case MsgType::Stop:
        streamer_.stop();
        log("stop");
        return {};
    case MsgType::SetConfig: {
        auto j = nlohmann::json::parse(body, nullptr, false);
        std::string error;
        // Any JSON value that parses is passed on; DeviceState::apply decides, and its refusal
        // message is returned with InvalidValue.
        if (j.is_discarded()) return {Status::BadRequest, "not JSON"};
        if (!state_.apply(j, error)) {
            log("configuration refused: " + error);
            return {Status::InvalidValue, error};
        }
        log("configuration " + j.dump());
        return {};
    }
    case MsgType::WriteMemory: {
        std::string error;
        if (!state_.write_memory(error)) {
            log("memory write failed: " + error);
            return {Status::StorageError, error};
        }
        log("settings written to memory");
        return {};
    }
    case MsgType::ReadMemory:
        return {Status::Ok, state_.memory().dump()};
    case MsgType::Capture: {
        std::string error;
        if (!streamer_.capture(error)) return {Status::InvalidState, error};
        return {};
    }
    case MsgType::Ping:
        return {};
    // Bye gets a plain reply here; read_session ends the session after queuing it.
    case MsgType::Bye:
        return {};
    case MsgType::GetStatus: {
        nlohmann::json st = streamer_.status();
        st["settings"] = state_.running_json();
        return {Status::Ok, st.dump()};
    }
    default:
        // Unknown types are answered with Unsupported, and the session continues.
        return {Status::Unsupported, "message type " + std::to_string(m.header.type) + " is not supported"};
    }
}

}  // namespace emu
