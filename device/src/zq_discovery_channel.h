// The UDP channel of a discovery: sends requests to every broadcast target
// and collects the answers on its own I/O thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zq_discovery_codec.h"

namespace zq {
namespace discovery {

struct ChannelStats {
    uint64_t datagrams = 0;    // everything received
    uint64_t accepted = 0;     // new devices listed
    uint64_t duplicates = 0;   // answers of a device already listed
    uint64_t malformed = 0;    // datagrams that are no valid answer
    uint64_t over_limit = 0;   // valid answers of new devices beyond kMaxDevices
    uint64_t sends_ok = 0;     // request datagrams sent
    uint64_t sends_failed = 0; // request datagrams the system refused
};

// A UDP socket allowed to broadcast, bound to an ephemeral port on every local
// address, with a receive thread that collects answers from the moment it opens.
class Channel {
public:
    explicit Channel(uint16_t discovery_port);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    bool open(std::string* error = nullptr);
    // Sends `text` to every broadcast target on the discovery port. True when
    // at least one target took it.
    bool send(const std::string& text);
    // The devices heard since open(), in order of first arrival.
    std::vector<ip_info_t> devices() const;
    ChannelStats stats() const;
    void close();
    bool is_open() const { return open_.load(); }
    uint16_t local_port() const;

private:
    struct Io;
    void receive_loop();

    uint16_t port_;
    std::unique_ptr<Io> io_;
    std::thread thread_;
    std::atomic<bool> open_{false};
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    AnswerList list_;
    ChannelStats stats_;
};

}  // namespace discovery
}  // namespace zq
