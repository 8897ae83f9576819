/*
 * Takes a firmware image over the control link, checks it and "writes" it on a timer, then reports
 * the new version and asks for a restart through the hooks. Each message type goes through
 * handle(), which feeds the blocks to the ImageReceiver `rx_`. Messages that fail part-way through
 * an upload go through refuse(), which drops the upload and sends the client a note and a failure
 * text. FwEnd checks the finished image, keeps its header in `pending_`, sets `writing_` and
 * starts the timer chain of write_step(); while `writing_` is set, every firmware message is
 * answered Busy. load_version and save_version keep the version text in the state folder, apart
 * from any updater object.
 */
#include "firmware.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "emu_log.h"

namespace emu {

using zq::wire::MsgType;
using zq::wire::Status;
namespace fw = zq::fw;

FirmwareUpdater::FirmwareUpdater(boost::asio::io_context& io, uint8_t revision, Hooks hooks, Timing timing)
    : io_(io), revision_(revision), hooks_(std::move(hooks)), timing_(timing), timer_(io) {
    // write_step divides by `steps`, so at least one step is kept.
    if (timing_.steps < 1) timing_.steps = 1;
}

FirmwareUpdater::~FirmwareUpdater() {
    *alive_ = false;
    timer_.cancel();
}

void FirmwareUpdater::attach(ControlServer& server) {
    // Each handler captures `this`, so the updater must live as long as the server can call these
    // handlers.
    for (MsgType t : {MsgType::FwBegin, MsgType::FwData, MsgType::FwEnd, MsgType::FwAbort})
        server.register_handler(t, [this](const zq::wire::ControlStreamParser::Message& m) { return handle(m); });
}

// Drops any partial upload, so the next upload has to start again with FwBegin. The client gets
// two event texts, the reason and then the failure marker, as well as the reply status.
ControlServer::Reply FirmwareUpdater::refuse(Status st, const std::string& reason) {
    log("firmware: upload refused: " + reason);
    rx_.reset();
    hooks_.event(fw::note_text(reason));
    hooks_.event(fw::kUploadFail);
    return {st, reason};
}

ControlServer::Reply FirmwareUpdater::handle(const zq::wire::ControlStreamParser::Message& m) {
    const uint8_t* body = m.body.data();
    const std::size_t size = m.body.size();
    switch (MsgType(m.header.type)) {
    case MsgType::FwBegin: {
        // Before the upload is accepted no texts go out: the reply says it all.
        if (writing_) return {Status::Busy, "a firmware image is being written"};
        auto b = fw::decode_begin(body, size);
        if (!b) return {Status::BadRequest, "malformed upload request"};
        switch (rx_.begin(*b)) {
        case fw::ImageReceiver::Result::Ok: break;
        case fw::ImageReceiver::Result::TooLarge:
            return {Status::InvalidValue, "image of " + std::to_string(b->image_size) + " bytes is larger than " +
                                              std::to_string(fw::kMaxImageSize)};
        // Any other receiver result, such as an unsupported block size, is answered BadRequest.
        default: return {Status::BadRequest, "block size " + std::to_string(b->block_size) + " not supported"};
        }
        log("firmware: upload of " + std::to_string(b->image_size) + " bytes begins");
        hooks_.event(fw::progress_text(-1));
        return {};
    }
    case MsgType::FwData: {
        if (writing_) return {Status::Busy, "a firmware image is being written"};
        uint32_t off = 0;
        const uint8_t* bytes = nullptr;
        std::size_t n = 0;
        if (!fw::decode_data(body, size, off, bytes, n)) return refuse(Status::BadRequest, "malformed block");
        switch (rx_.data(off, bytes, n)) {
        case fw::ImageReceiver::Result::Ok: return {};
        // Not routed through refuse(): there is no upload to drop, so no texts go out.
        case fw::ImageReceiver::Result::NotStarted: return {Status::InvalidState, "no upload in progress"};
        case fw::ImageReceiver::Result::OutOfOrder:
            // `rx_.received()` is read before refuse() resets the receiver, so the message shows
            // the offset that was expected.
            return refuse(Status::InvalidValue, "block at byte " + std::to_string(off) + " out of order (expected " +
                                                    std::to_string(rx_.received()) + ")");
        case fw::ImageReceiver::Result::Overflow:
            return refuse(Status::InvalidValue, "blocks beyond the announced image size");
        default: return refuse(Status::BadRequest, "block of " + std::to_string(n) + " bytes not accepted");
        }
    }
    case MsgType::FwEnd: {
        if (writing_) return {Status::Busy, "a firmware image is being written"};
        if (!rx_.active()) return {Status::InvalidState, "no upload in progress"};
        // A short image is refused here before finish() checks format and CRC. For example, 60000
        // of 65536 bytes gives "image incomplete: 60000 of 65536 bytes".
        if (rx_.received() != rx_.expected())
            return refuse(Status::InvalidValue, "image incomplete: " + std::to_string(rx_.received()) + " of " +
                                                    std::to_string(rx_.expected()) + " bytes");
        fw::ImageHeader h;
        const fw::ImageError e = rx_.finish(&h);
        if (e != fw::ImageError::None) return refuse(Status::InvalidValue, fw::image_error_text(e));
        if (h.revision != revision_)
            return refuse(Status::InvalidValue, "image is for hardware revision " + std::to_string(h.revision) +
                                                    ", this device is revision " + std::to_string(revision_));
        // The header is copied before the receiver is reset, because write_step and version_text
        // read it later.
        pending_ = h;
        rx_.reset();
        writing_ = true;
        log("firmware: image " + version_text(h) + " accepted, writing");
        // The reply goes out first; the progress follows from the timer.
        timer_.expires_after(std::chrono::milliseconds(0));
        std::weak_ptr<bool> alive = alive_;
        timer_.async_wait([this, alive](const boost::system::error_code& ec) {
            if (!ec && !alive.expired()) write_step(0);
        });
        return {};
    }
    case MsgType::FwAbort:
        // Once FwEnd has been accepted the write phase cannot be stopped. Before that, an abort
        // with no upload open is still answered OK.
        if (writing_) return {Status::Busy, "too late: the image is being written"};
        if (rx_.active()) log("firmware: upload aborted by the client");
        rx_.reset();
        return {};
    default:
        return {Status::Unsupported, "not a firmware message"};
    }
}

void FirmwareUpdater::write_step(int step) {
    // Step k of `steps` reports k*100/steps percent. With the defaults (20 steps, 3000 ms) the
    // texts are 0, 5, ..., 100, which makes 21 texts with 150 ms between them.
    hooks_.event(fw::progress_text(step * 100 / timing_.steps));
    std::weak_ptr<bool> alive = alive_;
    if (step < timing_.steps) {
        // Integer division: a `write_ms` smaller than `steps` gives zero-length waits.
        timer_.expires_after(std::chrono::milliseconds(timing_.write_ms / timing_.steps));
        timer_.async_wait([this, alive, step](const boost::system::error_code& ec) {
            if (!ec && !alive.expired()) write_step(step + 1);
        });
        return;
    }
    const std::string version = version_text(pending_);
    // The `installed` and `restart` hooks are optional and are skipped when empty. `event` is
    // called without that check.
    if (hooks_.installed) hooks_.installed(version);
    hooks_.event(fw::kUploadDone);
    log("firmware: " + version + " written; restarting");
    // Restart at once, so that no new client slips in before it; the text
    // above was queued first and still reaches the client before the link
    // closes (events are posted, in order, to the same I/O thread).
    boost::asio::post(io_, [this, alive] {
        if (alive.expired()) return;
        writing_ = false;
        if (hooks_.restart) hooks_.restart();
    });
}

std::string FirmwareUpdater::version_text(const fw::ImageHeader& h) {
    return h.build_stamp + " rev" + std::to_string(int(h.revision));
}

std::string FirmwareUpdater::load_version(const std::string& state_dir, const std::string& factory) {
    // With no state folder, and whenever the file is missing or unusable, the caller's factory
    // version is used.
    if (state_dir.empty()) return factory;
    std::ifstream in(state_dir + "/zq_firmware.json");
    if (!in) return factory;
    std::stringstream ss;
    ss << in.rdbuf();
    // Parsing with exceptions off gives a discarded value on bad JSON. That is not an object, so
    // it falls through to the log line and the factory version.
    auto j = nlohmann::json::parse(ss.str(), nullptr, false);
    if (j.is_object() && j.contains("firmware") && j["firmware"].is_string()) return j["firmware"].get<std::string>();
    log("firmware: " + state_dir + "/zq_firmware.json is unreadable; factory firmware");
    return factory;
}

// With no state folder nothing is stored and this counts as success, matching load_version, which
// then returns the factory version.
bool FirmwareUpdater::save_version(const std::string& state_dir, const std::string& version, std::string& error) {
    if (state_dir.empty()) return true;
    const std::string path = state_dir + "/zq_firmware.json";
    const std::string tmp = path + ".tmp";
    {
        // The text goes to a side file that is renamed over the real one afterwards, so a failed
        // write never leaves a half-written zq_firmware.json.
        std::ofstream out(tmp, std::ios::trunc);
        out << nlohmann::json{{"firmware", version}}.dump(2) << "\n";
        out.flush();
        if (!out) {
            error = "cannot write " + tmp;
            std::remove(tmp.c_str());
            return false;
        }
    }
    // On failure the old file, if any, stays as it was and the side file is removed.
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        error = "cannot replace " + path;
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace emu
