/*
 * Wires the discovery responder, the firmware updater and DevicePlace to one control server. The
 * constructor connects their hooks: updater events reach the client through send_event, and a new
 * version is kept in memory and saved to the state folder. A finished update restarts the place
 * after 1000 ms. The server's session end goes to the place, and its hello reply reads the current
 * firmware_.
 */
#include "discovery_features.h"

#include "emu_log.h"
#include "zq_firmware.h"
#include "zq_wire.h"
#include "zq_model.h"

namespace emu {

DeviceFeatures::DeviceFeatures(boost::asio::io_context& io, DeviceState& state, ControlServer& server,
                               UdpStreamer& streamer, const Options& opt, const std::string& factory_firmware)
    : state_(state),
      state_dir_(opt.state_dir),
      firmware_(FirmwareUpdater::load_version(opt.state_dir, factory_firmware)),
      place_(io, state, server, streamer, opt.ip, opt.port, opt.data_port),
      responder_(io, [this] { return make_answer(state_, place_.listening()); }),
      updater_(io, zq::model::hardware_revision(state.serial()),
               FirmwareUpdater::Hooks{
                   [&server](const std::string& text) { server.send_event(text); },
                   [this](const std::string& version) {
                       // Set before the save, so the hello reply reports the new version even when
                       // saving fails.
                       firmware_ = version;
                       std::string error;
                       if (!FirmwareUpdater::save_version(state_dir_, version, error))
                           log("firmware: version not kept: " + error);
                   },
                   [this] { place_.restart(1000); },
               }) {
    updater_.attach(server);
    server.on_session_end([this] { place_.session_ended(); });
    server.set_firmware_version([this] { return firmware_; });
}

bool DeviceFeatures::start(std::string& error) {
    // Without its discovery port the device still serves direct connections.
    std::string why;
    if (responder_.open(zq::wire::kDefaultDiscoveryPort, why))
        log("discovery: answering \"ZQXIPREQ\" on UDP port " + std::to_string(zq::wire::kDefaultDiscoveryPort));
    else
        log("discovery off: " + why);
    log("firmware " + firmware_);
    error.clear();
    return true;
}

}  // namespace emu
