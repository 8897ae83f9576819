// Discovery answering, firmware update and network moves of the emulated
// device, set up together (one call from main).
#pragma once

#include <memory>
#include <string>

#include <boost/asio.hpp>

#include "control_server.h"
#include "device_state.h"
#include "discovery.h"
#include "discovery_netchange.h"
#include "emu_options.h"
#include "firmware.h"
#include "udp_streamer.h"

namespace emu {

class DeviceFeatures {
public:
    // `server` must already listen. `factory_firmware`: the version before any update.
    DeviceFeatures(boost::asio::io_context& io, DeviceState& state, ControlServer& server, UdpStreamer& streamer,
                   const Options& opt, const std::string& factory_firmware);

    // Opens the discovery port; when it cannot, the device runs without
    // discovery (logged). False (with `error`) on anything that stops the device.
    bool start(std::string& error);

    // The firmware version the device reports now.
    std::string firmware_version() const { return firmware_; }

    // For the server's hooks.
    void session_ended() { place_.session_ended(); }

private:
    DeviceState& state_;
    std::string state_dir_;
    std::string firmware_;
    DevicePlace place_;
    DiscoveryResponder responder_;
    FirmwareUpdater updater_;
};

}  // namespace emu
