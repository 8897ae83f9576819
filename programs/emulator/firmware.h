// The emulator's firmware update: receives an image over the control link
// (FwBegin, FwData, FwEnd, FwAbort), checks it as a device would (format,
// length, CRC-32, hardware revision), "writes" it with progress texts over a
// few seconds, takes its build stamp as the firmware version and restarts.
//
// Texts to the client (Event messages):
//   "[FirmWare] Memory Write Percentage = -1%"   upload accepted
//   "[FirmWare] Memory Write Percentage = N%"    N = 0, 5, ..., 100 while writing
//   "[FirmWare] Upload Done."                    written; the device restarts
//   "[FirmWare] Note: <reason>", then "[FirmWare] FW_Upload_Fail"   refused
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio.hpp>

#include "control_server.h"
#include "zq_firmware.h"

namespace emu {

class FirmwareUpdater {
public:
    struct Hooks {
        std::function<void(const std::string&)> event;             // a text to the client
        std::function<void(const std::string& version)> installed;  // the new image is in place
        std::function<void()> restart;                             // drop the client, come back
    };
    struct Timing {
        int write_ms = 3000;         // the whole write phase
        int steps = 20;              // progress texts while writing (every 100/steps %)
    };

    // `revision`: the device's hardware revision (1 or 2), from its serial number.
    FirmwareUpdater(boost::asio::io_context& io, uint8_t revision, Hooks hooks, Timing timing);
    FirmwareUpdater(boost::asio::io_context& io, uint8_t revision, Hooks hooks)
        : FirmwareUpdater(io, revision, std::move(hooks), Timing{}) {}
    ~FirmwareUpdater();

    // Registers the four firmware message types with the server.
    void attach(ControlServer& server);

    // One firmware request (runs on the server's I/O thread).
    ControlServer::Reply handle(const zq::wire::ControlStreamParser::Message& m);

    bool writing() const { return writing_; }

    // Firmware version texts: "<stamp> rev<r>"; kept in `state_dir`/zq_firmware.json
    // when a folder is given.
    static std::string version_text(const zq::fw::ImageHeader& h);
    static std::string load_version(const std::string& state_dir, const std::string& factory);
    static bool save_version(const std::string& state_dir, const std::string& version, std::string& error);

private:
    ControlServer::Reply refuse(zq::wire::Status st, const std::string& reason);
    void write_step(int step);

    boost::asio::io_context& io_;
    uint8_t revision_;
    Hooks hooks_;
    Timing timing_;
    zq::fw::ImageReceiver rx_;
    zq::fw::ImageHeader pending_;
    bool writing_ = false;
    boost::asio::steady_timer timer_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace emu
