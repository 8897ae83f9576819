// Hand-over of live frames from the device library's thread to the
// user-interface thread, with a fixed bound.
//
// The library delivers frames at the device's pace; the interface may be
// slower (a large window on software rendering). Queuing every frame as its
// own event would let the queue, the memory and the lag grow without end.
// The mailbox holds at most `capacity` undelivered frames: a new frame that
// finds it full pushes out the oldest one, which is counted as dropped, so the
// interface always shows the newest frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "LidarZQ.h"

class frame_mailbox {
public:
    using scene_t = NAVRIX::LidarZQ::scene_t;

    explicit frame_mailbox(std::size_t capacity = 2) : cap(capacity ? capacity : 1) {}

    // Producer side. Returns true when the mailbox was empty, i.e. the
    // consumer has to be woken; otherwise a wake-up is already on its way.
    bool push(scene_t&& scene) {
        std::lock_guard<std::mutex> lock(m);
        const bool was_empty = q.empty();
        if (q.size() >= cap) {
            q.pop_front();
            ++drops;
        }
        q.push_back(std::move(scene));
        return was_empty;
    }

    // Consumer side: takes the oldest undelivered frame. `more` tells whether
    // further frames are waiting.
    bool pop(scene_t& out, bool& more) {
        std::lock_guard<std::mutex> lock(m);
        if (q.empty()) {
            more = false;
            return false;
        }
        out = std::move(q.front());
        q.pop_front();
        more = !q.empty();
        return true;
    }

    void clear() {
        std::lock_guard<std::mutex> lock(m);
        q.clear();
    }

    std::size_t size() const {
        std::lock_guard<std::mutex> lock(m);
        return q.size();
    }
    std::size_t capacity() const { return cap; }
    uint64_t dropped() const {
        std::lock_guard<std::mutex> lock(m);
        return drops;
    }

private:
    const std::size_t cap;
    mutable std::mutex m;
    std::deque<scene_t> q;
    uint64_t drops = 0;
};
