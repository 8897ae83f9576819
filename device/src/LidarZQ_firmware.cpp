// Firmware upload over the control link.
//
// tcp_fw_upload() reads the whole file on the caller's thread and, when that
// works and a link is open, hands it to a worker thread and returns true. The
// worker sends FwBegin, the blocks (FwData) and FwEnd; the device answers with
// acknowledgement texts (Event messages) that reach the ack callback through
// the link's delivery thread: "[FirmWare] Memory Write Percentage = -1%" once
// it accepted the upload, then the write progress, then exactly one of
// "[FirmWare] Upload Done." and "[FirmWare] FW_Upload_Fail". When the device
// cannot say it any more (no reply, link lost, no outcome in time) the worker
// says "[FirmWare] FW_Upload_Fail" itself, so every started upload ends with
// one outcome text. docs/discovery-and-firmware.md has the exchange.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "lidarzq_impl.h"
#include "zq_firmware.h"
#include "zq_crc.h"

namespace NAVRIX {

namespace {

using zq::wire::MsgType;
using Clock = std::chrono::steady_clock;

// Time limits of the exchange (milliseconds).
constexpr int kBeginReplyMs = 3000;
constexpr int kBlockReplyMs = 3000;
constexpr int kEndReplyMs = 5000;        // the device checks the whole image before it answers
constexpr int kWriteOutcomeMs = 60000;   // from FwEnd accepted to Done/Fail
constexpr int kEventGraceMs = 1000;      // for device texts still on their way to the callback

struct FirmwareFeature : LidarZQ::Impl::Feature {
    explicit FirmwareFeature(LidarZQ::Impl* impl) : d(impl) {}
    ~FirmwareFeature() override { shutdown(); }

    void shutdown() override {
        {
            std::lock_guard<std::mutex> l(m);
            cancelled = true;
        }
        cv.notify_all();
        if (worker.joinable()) worker.join();
    }

    bool busy() const { return running.load(); }

    void start(std::vector<uint8_t> image) {
        if (worker.joinable()) worker.join();  // a finished earlier upload
        {
            std::lock_guard<std::mutex> l(m);
            outcome = Outcome::None;
            cancelled = false;
        }
        running = true;
        observer = d->add_event_observer([this](const std::string& text) { on_text(text); });
        worker = std::thread([this, img = std::move(image)] {
            run(img);
            d->remove_event_observer(observer);
            running = false;
        });
    }

private:
    enum class Outcome { None, Done, Fail };

    // Delivery thread: watch the device's texts for the outcome.
    void on_text(const std::string& text) {
        Outcome o = Outcome::None;
        if (text.compare(0, sizeof zq::fw::kUploadFail - 1, zq::fw::kUploadFail) == 0)
            o = Outcome::Fail;
        else if (text.compare(0, sizeof zq::fw::kUploadDone - 1, zq::fw::kUploadDone) == 0)
            o = Outcome::Done;
        if (o == Outcome::None) return;
        {
            std::lock_guard<std::mutex> l(m);
            if (outcome == Outcome::None) outcome = o;
        }
        cv.notify_all();
    }

    // Waits until the device's outcome is known, the link is gone, the object
    // shuts down, or `ms` passed. True when an outcome arrived.
    bool wait_outcome(int ms, bool stop_on_link_loss) {
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        std::unique_lock<std::mutex> l(m);
        while (outcome == Outcome::None && !cancelled && Clock::now() < until) {
            cv.wait_for(l, std::chrono::milliseconds(100));
            if (stop_on_link_loss && outcome == Outcome::None) {
                l.unlock();
                auto t = d->live();
                const bool up = t && t->connected();
                l.lock();
                if (!up) {
                    // The link's last texts may still be on their way: a short grace.
                    const auto grace = Clock::now() + std::chrono::milliseconds(kEventGraceMs);
                    cv.wait_until(l, std::min(grace, until), [&] { return outcome != Outcome::None || cancelled; });
                    break;
                }
            }
        }
        return outcome != Outcome::None;
    }

    bool is_cancelled() {
        std::lock_guard<std::mutex> l(m);
        return cancelled;
    }

    // Ends the upload as failed unless the device already said how it ended.
    void fail(const std::string& reason, bool device_may_have_said) {
        if (device_may_have_said && wait_outcome(kEventGraceMs, false)) return;
        if (is_cancelled()) return;  // the object is going away: nobody is listening
        d->emit_ack(zq::fw::note_text(reason));
        d->emit_ack(zq::fw::kUploadFail);
    }

    static std::string refusal(const zq::Transport::Reply& r) {
        std::string s = zq::wire::status_text(r.status);
        if (!r.body.empty()) s += ": " + r.text();
        return s;
    }

    void run(const std::vector<uint8_t>& image) {
        zq::fw::BeginRequest begin;
        begin.image_size = uint32_t(image.size());
        begin.image_crc = zq::crc32(image.data(), image.size());
        begin.block_size = zq::fw::kDefaultBlockSize;

        auto r = d->command(MsgType::FwBegin, zq::fw::encode_begin(begin), kBeginReplyMs);
        if (!r) return fail("the device did not answer the upload request", false);
        if (!r->ok()) return fail("the device refused the upload (" + refusal(*r) + ")", false);

        for (uint32_t off = 0; off < begin.image_size; off += begin.block_size) {
            if (is_cancelled()) return;
            const std::size_t n = std::min<std::size_t>(begin.block_size, begin.image_size - off);
            r = d->command(MsgType::FwData, zq::fw::encode_data(off, image.data() + off, n), kBlockReplyMs);
            if (!r) return fail("no answer to block at byte " + std::to_string(off), true);
            if (!r->ok()) return fail("block at byte " + std::to_string(off) + " refused (" + refusal(*r) + ")", true);
        }

        r = d->command(MsgType::FwEnd, std::vector<uint8_t>(), kEndReplyMs);
        if (!r) return fail("no answer after the last block", true);
        if (!r->ok()) return fail("the device refused the image (" + refusal(*r) + ")", true);

        // Accepted: the device writes it and reports progress, then the outcome.
        if (wait_outcome(kWriteOutcomeMs, true)) return;
        fail("no result from the device while it wrote the image", false);
    }

    LidarZQ::Impl* d;
    std::thread worker;
    std::atomic<bool> running{false};
    int observer = 0;

    std::mutex m;
    std::condition_variable cv;
    Outcome outcome = Outcome::None;
    bool cancelled = false;
};

}  // namespace

bool LidarZQ::tcp_fw_upload(const char* path) {
    if (!path || !*path) return false;
    auto* f = static_cast<FirmwareFeature*>(d->firmware.get());
    if (f && f->busy()) {
        d->emit_ack(zq::fw::note_text("an upload is already running"));
        return false;
    }
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        d->emit_ack(zq::fw::note_text(std::string("cannot read ") + path));
        return false;
    }
    const std::streamoff size = in.tellg();
    if (size < 0 || uint64_t(size) > zq::fw::kMaxImageSize) {
        d->emit_ack(zq::fw::note_text(std::string("not a firmware file (size) ") + path));
        return false;
    }
    std::vector<uint8_t> image(static_cast<std::size_t>(size));
    in.seekg(0);
    if (size > 0 && !in.read(reinterpret_cast<char*>(image.data()), size)) {
        d->emit_ack(zq::fw::note_text(std::string("cannot read ") + path));
        return false;
    }
    auto t = d->live();
    if (!t || !t->connected()) {
        d->emit_ack(zq::fw::note_text("no device connected"));
        return false;
    }
    if (!f) {
        d->firmware = std::make_unique<FirmwareFeature>(d.get());
        f = static_cast<FirmwareFeature*>(d->firmware.get());
    }
    f->start(std::move(image));
    return true;
}

}  // namespace NAVRIX
