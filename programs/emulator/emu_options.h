// Command line of zq-emulator.
#pragma once

#include <cstdint>
#include <string>

namespace emu {

struct Options {
    std::string ip = "0.0.0.0";        // listen address (control) and frame source address
    int port = 2000;                   // TCP control port; 0 = any free port (printed)
    int data_port = 2002;              // UDP source port of frames; 0 = any
    std::string serial = "ZQM12A1250100017";
    int rows = 56;
    int cols = 192;
    int fps = 20;                      // factory frame rate (stored settings win)
    std::string state_dir;             // non-volatile memory; empty = kept in RAM only
    double loss_percent = 0;           // injected: datagrams not sent
    double reorder_percent = 0;        // injected: datagram swapped with the next one
    double duplicate_percent = 0;      // injected: datagram sent twice
    uint64_t seed = 1;                 // for the injections and the noise
    int noise_mm = 3;                  // range noise amplitude
    std::string replay;                // recording to stream instead of the scene (replay_source.h)
    std::string write_sample;          // folder: write the sample recording there and exit (replay_sample.h)
    int sample_frames = 300;           // frames of the sample recording
    bool help = false;
};

// Parses argv; false with a message in `error` on a bad option.
bool parse_options(int argc, char** argv, Options& out, std::string& error);
std::string help_text();

// 16 characters, the seventh '0' or '1'.
bool serial_is_valid(const std::string& sn);

}  // namespace emu
