// NAVRIX::LidarZQ - client library for RI-R scanning lidars.
//
// Plain C++17 (Boost.Asio, nlohmann::json), no Qt. One object per open device
// or data file. Units are stated beside every field: distances in millimetres,
// time stamps in nanoseconds since the Unix epoch, images row-major
// (index = row * width + column).
//
// Threads
// -------
// Which thread runs each callback:
//   - scene callback: the link's delivery thread (one per connect), never
//     two at once.
//   - link-lost callback: the same delivery thread, once per link.
//   - ack callback: the device's texts and link events (firmware progress
//     and outcome among them) on the delivery thread; notices about a call
//     on the thread making the call (a failed connect, a refused request,
//     recording and playback notices, a discovery channel that cannot
//     open); the firmware upload's own failure notes on its worker thread;
//     play_start_async's verdict ("[ZQ] Playing ...", "[ZQ] Cannot play
//     ...") on its indexing thread. So the ack callback can run on two
//     threads at once; it must guard what it touches.
// Registering a callback is safe at any time, from any thread.
//
// Which calls may run concurrently:
//   - The object is driven from one thread at a time (the owner): connect,
//     disconnect, run, stop, the switches and JSON calls, recording,
//     playback, discovery and firmware calls, and the destructor.
//   - From any thread, alongside the owner: stream_stats, play_progress,
//     get_file_size and get_scene (after play_start or play_start_async has
//     returned, until play_stop), and device_status.
//     frames_received and frames_dropped too, except during disconnect().
//   - From within a callback: stop() and disconnect() (they do not wait
//     for the callback that calls them) and device commands (they hold up
//     further frames while they wait). Never destroy the object from
//     within one of its callbacks.
//
// The longest each call blocks:
//   - connect: 3 s when nothing answers (at once when refused), after
//     closing an earlier link as disconnect does.
//   - run, the switches, capture, send_json, json_write_to_memory,
//     json_read_from_memory, device_status: 1.5 s (the device's answer).
//   - stop: waits for a scene callback in progress, then 1.5 s.
//   - disconnect: waits for a scene callback in progress, then 0.3 s for
//     the goodbye and the joining of the link's threads.
//   - record_start: opening the file; record_stop: writing out what is
//     queued.
//   - play_start: indexes the whole file (time grows with its size);
//     play_start_async: reads the file's first bytes; get_scene: reads one
//     frame; play_stop: until the indexing thread notices (one read).
//   - tcp_fw_upload: reads the file (at most 32 MiB); the upload itself
//     runs on a worker thread.
//   - connect_broadcast: opening a socket; send_str: 2 s; get_ip_info: at
//     once.
//   - stream_stats, frames_received, frames_dropped, play_progress,
//     get_file_size: at once.
//   - destructor: as stop and disconnect, plus up to 5 s for a firmware
//     request in progress to end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zq_types.h"

namespace NAVRIX {

class LidarZQ {
public:
    // The value types live in zq_types.h; these are their names as members.
    using point3f = NAVRIX::point3f;
    using scene_t = NAVRIX::scene_t;
    using ip_info_t = NAVRIX::ip_info_t;

    using ack_callback_t = void (*)(void* user, std::string text);
    using scene_callback_t = void (*)(void* user, scene_t& scene);
    // The live link was lost; `reason` in words (also sent as the
    // "[ZQ] Connection to the device lost: ..." acknowledgement).
    using link_callback_t = void (*)(void* user, std::string reason);

    // Frame and packet counts of the live link since connect, or of the open
    // data file. Frames are counted when they close, and
    //   frames sent = frames_complete + frames_partial + frames_lost
    // holds at every moment (frame ids from the first frame seen to the
    // newest closed one).
    struct stream_stats_t {
        uint64_t frames_complete = 0;     // every packet arrived
        uint64_t frames_partial = 0;      // delivered with packets missing
        uint64_t frames_lost = 0;         // given up with nothing delivered (no packet arrived)
        uint64_t packets_expected = 0;    // datagrams the counted frames were sent in
        uint64_t packets_received = 0;    // of them, arrived in time (first copies)
        uint64_t packets_late = 0;        // arrived after their frame was closed
        uint64_t packets_duplicate = 0;   // copies of a datagram already held
        uint64_t packets_invalid = 0;     // malformed, or disagreeing with their frame
        uint64_t frames_overrun = 0;      // closed but not delivered: the scene callback was still busy
    };

    // Progress of opening a data file with play_start_async().
    struct play_progress_t {
        uint64_t bytes_done = 0;    // bytes of the file indexed so far
        uint64_t bytes_total = 0;   // size of the file in bytes
        uint64_t frames = 0;        // frames indexed so far (get_file_size)
        bool done = false;          // indexing ended (successfully or not)
        bool failed = false;        // the file turned out unplayable; `reason` says why
        std::string reason;
    };

    LidarZQ();
    ~LidarZQ();
    LidarZQ(const LidarZQ&) = delete;
    LidarZQ& operator=(const LidarZQ&) = delete;

    // Library name and version, for the log.
    static std::string api_info();

    // Text acknowledgements (firmware progress, link events), called on a
    // library thread (a failed connect reports its reason on the caller's
    // thread before connect returns). Library texts start with "[ZQ] ".
    void register_ack_callback(ack_callback_t cb, void* user);

    // Opens the TCP control link to `device` and the UDP frame socket on
    // `host` ("0.0.0.0" / port 0: any local address, a free port).
    // Fails within 3 s when nothing answers, at once when refused. A device
    // that goes away later is reported as "[ZQ] Connection to the device
    // lost: ..." and every further call fails at once.
    bool connect(IP_ADDRESS_T device, IP_ADDRESS_T host);
    void register_scene_callback(scene_callback_t cb, void* user);
    // Called once per link, on a library thread, when the link is lost: the
    // control link broke or stayed silent for 3 s (no answer to the
    // heartbeat), or, while running, no frame arrived for 3 s although the
    // device reports that it is sending them (in sync mode Capture, or when
    // the device sends nothing, silence is no loss). After the call every
    // device call fails at once; disconnect() cleans up.
    void register_link_lost_callback(link_callback_t cb, void* user);
    // Starts streaming; frames reach the scene callback on a library thread
    // until stop(). After stop() returns, no callback runs: stop() waits for
    // a callback in progress to return (unless called from within it).
    // Device commands wait at most 1.5 s for their answer.
    bool run();
    void stop();
    void disconnect();

    // Recording of the live stream into directory `dir` (a new pcap file
    // named after the date and time).
    bool record_start(std::string dir);
    void record_stop();

    // Playback of a data file (*.pcap or *.bin). Every frame of which
    // datagrams were recorded plays, partial frames included.
    bool play_start(std::string path);             // opens and indexes the whole file
    // Returns once the file's kind is known (false: missing, unreadable, not
    // a recording) and indexes it on a library thread; get_file_size and
    // get_scene work on the frames indexed so far, play_progress tells how
    // far it got, play_stop cancels.
    bool play_start_async(std::string path);
    bool play_progress(play_progress_t& progress) const;  // false: no file open
    bool get_file_size(uint64_t& frames);          // number of frames (indexed so far)
    bool get_scene(scene_t& scene, int index);     // 0-based frame index
    void play_stop();

    // Device configuration ("IP_Setting", "PL_Reg").
    bool send_json(nlohmann::json& config);
    bool json_write_to_memory();
    bool json_read_from_memory(nlohmann::json& stored);

    // Output switches.
    bool ambient_enable(bool on);
    bool depth_enable(bool on);
    bool intensity_enable(bool on);
    bool multi_echo_enable(bool on);
    bool depth_completion(bool on);
    bool fps10(bool on);   // true: 10 frames/s, false: 20 frames/s
    bool capture();        // one frame, in sync mode Capture

    // Firmware upload; progress and outcome arrive as acknowledgements.
    bool tcp_fw_upload(const char* path);

    // Discovery.
    bool connect_broadcast();
    bool send_str(std::string& text);
    bool get_ip_info(std::vector<ip_info_t>& devices);

    // Counts of the live link or the open file (see stream_stats_t); false
    // when neither is open. Any thread.
    bool stream_stats(stream_stats_t& stats) const;
    // Frames delivered whole or partial, and frames lost (nothing arrived),
    // of the live link (after disconnect: of the last link).
    uint64_t frames_received() const;
    uint64_t frames_dropped() const;

    // The device's own view of the link: "running", "frames_sent", packet
    // counters and the running "settings". False without a link.
    bool device_status(nlohmann::json& status);

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

}  // namespace NAVRIX
