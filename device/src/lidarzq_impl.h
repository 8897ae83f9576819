// Private state of NAVRIX::LidarZQ, shared by the library's source files:
//   LidarZQ.cpp            live link (connect, run, stop, switches, JSON)
//   LidarZQ_playback.cpp   recording and playback of data files
//   LidarZQ_discovery.cpp  discovery ("ZQXIPREQ")
//   LidarZQ_firmware.cpp   firmware upload
// Each feature keeps its own state in a Feature object it defines in its own
// file and stores in its slot below, so features can be added without
// touching the others.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "LidarZQ.h"
#include "zq_assembler.h"
#include "zq_transport.h"
#include "zq_wire.h"

namespace NAVRIX {

struct LidarZQ::Impl {
    // ---- callbacks -------------------------------------------------------------
    // Called on library threads; guarded so they may be registered at any time.
    void set_ack_callback(ack_callback_t cb, void* user);
    void set_scene_callback(scene_callback_t cb, void* user);
    void set_link_lost_callback(link_callback_t cb, void* user);
    void emit_ack(const std::string& text);  // every event observer, then the ack callback
    void emit_scene(scene_t& scene);         // the scene callback, if any
    void emit_link_lost(const std::string& reason);  // the link-lost callback, if any

    // Observers of acknowledgement texts (device events and library notices),
    // called before the ack callback on the same thread (e.g. the firmware
    // upload watching for its progress). Returns a handle.
    int add_event_observer(std::function<void(const std::string&)> obs);
    void remove_event_observer(int handle);

    // ---- live link ---------------------------------------------------------------
    // The open link, or null. Hold the returned pointer for the duration of a
    // call; never hold link_mutex while waiting on the device.
    std::shared_ptr<zq::Transport> live() const;

    // A request on the control link: nullopt when there is no link or no reply
    // in time (timeout_ms < 0: the link's default).
    std::optional<zq::Transport::Reply> command(zq::wire::MsgType type, const std::vector<uint8_t>& body,
                                                int timeout_ms = -1);
    std::optional<zq::Transport::Reply> command(zq::wire::MsgType type, const std::string& body = std::string(),
                                                int timeout_ms = -1);
    // true when the device answered Ok.
    bool command_ok(zq::wire::MsgType type, const std::string& body = std::string(), int timeout_ms = -1);

    // Raw UDP datagrams of the live link (recorder): the observer sees every
    // datagram reaching the frame socket with source, destination and arrival
    // time, on the link's I/O thread; keep it short. Returns 0 without a link.
    // An observer must not add or remove observers from within its call.
    int add_datagram_observer(zq::DatagramObserver obs);
    void remove_datagram_observer(int handle);

    // ---- feature slots -------------------------------------------------------------
    struct Feature {
        virtual ~Feature() = default;
        // Called by the destructor of LidarZQ before the link closes.
        virtual void shutdown() {}
    };
    std::unique_ptr<Feature> recorder;   // LidarZQ_playback.cpp
    std::unique_ptr<Feature> playback;   // LidarZQ_playback.cpp
    std::unique_ptr<Feature> discovery;  // LidarZQ_discovery.cpp
    std::unique_ptr<Feature> firmware;   // LidarZQ_firmware.cpp

    // Counts of the open data file, if one is open (LidarZQ_playback.cpp).
    bool file_stats(stream_stats_t& out) const;

    // ---- state (LidarZQ.cpp) ---------------------------------------------------------
    mutable std::mutex link_mutex;
    std::shared_ptr<zq::Transport> link;
    zq::LinkStats last_stats;  // of the last closed link

    std::mutex cb_mutex;
    ack_callback_t ack_cb = nullptr;
    void* ack_user = nullptr;
    scene_callback_t scene_cb = nullptr;
    void* scene_user = nullptr;
    link_callback_t lost_cb = nullptr;
    void* lost_user = nullptr;
    std::map<int, std::function<void(const std::string&)>> event_observers;
    int next_event_observer = 1;
};

}  // namespace NAVRIX
