// Recording of the live stream (a pcap capture of the device's datagrams) and
// playback of data files (pcap captures and ZQ frame files) through an index.
//
// record_start(dir) watches the live link's frame socket and hands every
// datagram from the device to the recorder; the recorder writes on a thread
// of its own. play_start(path) opens and indexes a file; play_start_async
// indexes it on a thread of its own while the frames indexed so far can be
// read; get_scene(index) reads one frame directly and decodes it as the live
// link would.
#include <boost/asio/ip/address.hpp>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "lidarzq_impl.h"
#include "zq_data_file.h"
#include "zq_recorder.h"

namespace NAVRIX {

namespace {

struct Recording : LidarZQ::Impl::Feature {
    zq::PcapRecorder recorder;
    std::mutex m;
    std::shared_ptr<zq::Transport> link;  // the link being watched
    int observer = 0;

    void stop() {
        std::lock_guard<std::mutex> l(m);
        if (link && observer) link->remove_datagram_observer(observer);  // no call runs after this
        link.reset();
        observer = 0;
        recorder.stop();
    }
    void shutdown() override { stop(); }
};

struct Playback : LidarZQ::Impl::Feature {
    std::mutex m;                        // guards file, failed, reason
    std::shared_ptr<zq::DataFile> file;
    std::thread indexer;                 // play_start_async's
    bool failed = false;
    std::string reason;
    std::atomic<bool> finished{false};   // indexing ended and its verdict is known

    std::shared_ptr<zq::DataFile> current() {
        std::lock_guard<std::mutex> l(m);
        return file;
    }
    void shutdown() override {
        std::shared_ptr<zq::DataFile> f = current();
        if (f) f->cancel();
        if (indexer.joinable()) indexer.join();
        std::lock_guard<std::mutex> l(m);
        file.reset();
        failed = false;
        reason.clear();
        finished = false;
    }
};

// "N frames, P partial, ..." as the acknowledgement of an opened file says it.
std::string file_summary(const zq::DataFileStats& st) {
    std::string s = std::to_string(st.frames) + " frames";
    if (st.frames_partial) s += " (" + std::to_string(st.frames_partial) + " with packets missing)";
    if (st.frames_broken) s += ", " + std::to_string(st.frames_broken) + " broken frames left out";
    if (st.bytes_skipped) s += ", " + std::to_string(st.bytes_skipped) + " damaged bytes skipped";
    if (st.truncated) s += ", the file ends early";
    return s;
}

Recording& recording(LidarZQ::Impl& d) {
    if (!d.recorder) d.recorder = std::make_unique<Recording>();
    return static_cast<Recording&>(*d.recorder);
}

Playback& playback(LidarZQ::Impl& d) {
    if (!d.playback) d.playback = std::make_unique<Playback>();
    return static_cast<Playback&>(*d.playback);
}

// An address as the capture writes it; IPv4-mapped IPv6 addresses become IPv4.
zq::pcap::Endpoint to_endpoint(const boost::asio::ip::address& a, uint16_t port) {
    zq::pcap::Endpoint e;
    e.port = port;
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        const auto b = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).to_bytes();
        std::copy(b.begin(), b.end(), e.addr.begin());
    } else if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), e.addr.begin());
    } else {
        e.v6 = true;
        const auto b = a.to_v6().to_bytes();
        std::copy(b.begin(), b.end(), e.addr.begin());
    }
    return e;
}

}  // namespace

bool LidarZQ::record_start(std::string dir) {
    Recording& r = recording(*d);
    r.stop();
    auto t = d->live();
    if (!t || !t->connected()) {
        d->emit_ack("[ZQ] Recording needs a live device");
        return false;
    }
    std::string error;
    r.recorder.set_calibration(t->calibration());
    if (!r.recorder.start(dir, &error)) {
        d->emit_ack("[ZQ] Recording failed: " + error);
        return false;
    }
    const boost::asio::ip::address device = t->device_address();
    zq::PcapRecorder* rec = &r.recorder;
    {
        std::lock_guard<std::mutex> l(r.m);
        r.link = t;
        // Only what the device sent; the link ignores other senders too.
        r.observer = t->add_datagram_observer([rec, device](const zq::DatagramInfo& i) {
            if (i.source.address() != device) return;
            rec->add(i.data, i.size, to_endpoint(i.source.address(), i.source.port()),
                     to_endpoint(i.destination.address(), i.destination.port()), i.arrival_ns);
        });
    }
    d->emit_ack("[ZQ] Recording to " + r.recorder.path());
    return true;
}

void LidarZQ::record_stop() {
    if (!d->recorder) return;
    Recording& r = recording(*d);
    const bool was = r.recorder.recording();
    r.stop();
    if (!was) return;
    const auto st = r.recorder.stats();
    d->emit_ack("[ZQ] Recording stopped: " + r.recorder.path() + ", " + std::to_string(st.packets_written) +
                " packets" + (st.packets_lost ? ", " + std::to_string(st.packets_lost) + " lost" : std::string()) +
                (st.write_error ? " (write error)" : ""));
}

bool LidarZQ::play_start(std::string path) {
    Playback& p = playback(*d);
    p.shutdown();
    std::string error;
    std::shared_ptr<zq::DataFile> f = zq::DataFile::open(path, &error);
    {
        std::lock_guard<std::mutex> l(p.m);
        p.file = f;
    }
    if (!f) {
        d->emit_ack("[ZQ] Cannot play " + error);
        return false;
    }
    p.finished = true;
    d->emit_ack("[ZQ] Playing " + path + ": " + file_summary(f->stats()));
    return true;
}

bool LidarZQ::play_start_async(std::string path) {
    Playback& p = playback(*d);
    p.shutdown();
    std::string error;
    std::shared_ptr<zq::DataFile> f = zq::DataFile::open(path, &error, false);
    if (!f) {
        d->emit_ack("[ZQ] Cannot play " + error);
        return false;
    }
    {
        std::lock_guard<std::mutex> l(p.m);
        p.file = f;
    }
    Impl* impl = d.get();
    p.indexer = std::thread([impl, &p, f, path] {
        // Indexing is background work: it yields the processor to the
        // program's other threads (on Linux, nice applies per thread).
        ::setpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid)), 10);
        const bool ok = f->build_index();
        if (!ok && f->cancelling()) {  // play_stop is on its way
            p.finished = true;
            return;
        }
        const zq::DataFileStats st = f->stats();
        const std::string why = !ok ? path + ": read error" : st.frames == 0 ? path + ": no frame in the file" : "";
        if (!why.empty()) {
            {
                std::lock_guard<std::mutex> l(p.m);
                p.failed = true;
                p.reason = why;
            }
            p.finished = true;
            impl->emit_ack("[ZQ] Cannot play " + why);
            return;
        }
        p.finished = true;
        impl->emit_ack("[ZQ] Playing " + path + ": " + file_summary(st));
    });
    return true;
}

bool LidarZQ::play_progress(play_progress_t& progress) const {
    if (!d->playback) return false;
    Playback& p = playback(*d);
    std::shared_ptr<zq::DataFile> f;
    progress.done = p.finished.load();  // before the verdict: it is written first
    {
        std::lock_guard<std::mutex> l(p.m);
        f = p.file;
        progress.failed = p.failed;
        progress.reason = p.reason;
    }
    if (!f) return false;
    progress.bytes_total = f->file_size();
    progress.bytes_done = f->bytes_indexed();
    progress.frames = f->size();
    if (progress.done && !progress.failed) progress.bytes_done = progress.bytes_total;
    return true;
}

bool LidarZQ::get_file_size(uint64_t& frames) {
    if (!d->playback) return false;
    auto f = playback(*d).current();
    if (!f) return false;
    frames = f->size();
    return true;
}

bool LidarZQ::get_scene(scene_t& scene, int index) {
    if (!d->playback || index < 0) return false;
    auto f = playback(*d).current();
    return f && f->read_scene(std::size_t(index), scene);
}

bool LidarZQ::Impl::file_stats(stream_stats_t& out) const {
    if (!playback) return false;
    auto f = static_cast<Playback&>(*playback).current();
    if (!f) return false;
    const zq::DataFileStats st = f->stats();
    out = stream_stats_t{};
    out.frames_partial = st.frames_partial;
    out.frames_complete = st.frames - st.frames_partial;
    out.frames_lost = st.frames_lost;
    out.packets_expected = st.packets_expected;
    out.packets_received = st.packets;
    out.packets_late = st.packets_late;
    out.packets_duplicate = st.packets_duplicate;
    out.packets_invalid = st.packets_invalid;
    return true;
}

void LidarZQ::play_stop() {
    if (d->playback) d->playback->shutdown();
}

}  // namespace NAVRIX
