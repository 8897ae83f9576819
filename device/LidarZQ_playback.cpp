// Recording of the live stream (a pcap capture of the device's datagrams) and
// playback of data files (pcap captures and ZQ frame files) through an index.
//
// record_start(dir) watches the live link's frame socket and hands every
// datagram from the device to the recorder; the recorder writes on a thread
// of its own. play_start(path) opens and indexes a file; get_scene(index)
// reads one frame directly and decodes it as the live link would.
#include <boost/asio/ip/address.hpp>

#include "lidarzq_impl.h"
#include "zq_player.h"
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
    std::mutex m;
    std::unique_ptr<zq::DataFile> file;
    void shutdown() override {
        std::lock_guard<std::mutex> l(m);
        file.reset();
    }
};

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
    std::string error;
    auto f = zq::DataFile::open(path, &error);
    std::lock_guard<std::mutex> l(p.m);
    p.file = std::move(f);
    if (!p.file) {
        d->emit_ack("[ZQ] Cannot play " + error);
        return false;
    }
    const auto st = p.file->stats();
    std::string damage;
    if (st.frames_broken) damage += ", " + std::to_string(st.frames_broken) + " broken frames left out";
    if (st.bytes_skipped) damage += ", " + std::to_string(st.bytes_skipped) + " damaged bytes skipped";
    if (st.truncated) damage += ", the file ends early";
    d->emit_ack("[ZQ] Playing " + path + ": " + std::to_string(p.file->size()) + " frames" + damage);
    return true;
}

bool LidarZQ::get_file_size(uint64_t& frames) {
    if (!d->playback) return false;
    Playback& p = playback(*d);
    std::lock_guard<std::mutex> l(p.m);
    if (!p.file) return false;
    frames = p.file->size();
    return true;
}

bool LidarZQ::get_scene(scene_t& scene, int index) {
    if (!d->playback || index < 0) return false;
    Playback& p = playback(*d);
    std::lock_guard<std::mutex> l(p.m);
    return p.file && p.file->read_scene(std::size_t(index), scene);
}

void LidarZQ::play_stop() {
    if (d->playback) d->playback->shutdown();
}

}  // namespace NAVRIX
