// Where the emulated device is on the network, and how it moves there.
//
// A network change stores a new "IP_Setting" in the device's memory
// (json_write_to_memory). Like the real device, the emulator keeps serving
// the client at the old address; once that connection has closed, it listens
// at the stored device address and port, and sends its frames from that
// address. A firmware restart drops the client and comes back after a pause.
//
// At start the command line (--ip, --port) decides where the device listens,
// whatever the memory says; the memory's address counts from the first
// network change on.
#pragma once

#include <string>

#include <boost/asio.hpp>

#include "control_server.h"
#include "device_state.h"
#include "udp_streamer.h"

namespace emu {

class DevicePlace {
public:
    DevicePlace(boost::asio::io_context& io, DeviceState& state, ControlServer& server, UdpStreamer& streamer,
                std::string ip, int port, int data_port);

    // The control endpoint the device listens at now.
    boost::asio::ip::tcp::endpoint listening() const { return server_.local_endpoint(); }

    // Call when a client's connection has ended (on the server's I/O thread).
    void session_ended();

    // Drops the client, stops listening for `pause_ms`, then listens again
    // (at the stored address when a network change stored a new one).
    void restart(int pause_ms);

private:
    // The stored device address and port ("IP_Setting" of the memory).
    bool stored_place(std::string& ip, int& port) const;
    void settle();  // listen at the stored place if it changed
    bool listen_at(const std::string& ip, int port);

    boost::asio::io_context& io_;
    DeviceState& state_;
    ControlServer& server_;
    UdpStreamer& streamer_;
    std::string ip_;        // where it listens now
    int port_;
    int data_port_;
    std::string known_ip_;  // stored place when the device last settled
    int known_port_ = 0;
    bool restarting_ = false;
    boost::asio::steady_timer timer_;
};

}  // namespace emu
