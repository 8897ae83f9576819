// The sample recording (zq-emulator --write-sample DIR): the emulated scene,
// both echoes, written straight from the renderer and the wire encoder into
// DIR/zq_sample.pcap and DIR/zq_sample.bin, without any socket. The same
// options give the same bytes (fixed clock, fixed noise seed).
#pragma once

#include <string>

#include "zq_wire.h"

namespace emu {

struct SampleSpec {
    int frames = 300;
    int fps = 20;
    int noise_mm = 3;
    uint64_t seed = 1;
    uint64_t start_ns = 1704067200000000000ull;  // 2024-01-01 00:00:00 UTC
};

// False (reason in `error`) when a file cannot be written.
bool write_sample(const std::string& dir, const zq::wire::Calibration& cal, const SampleSpec& spec,
                  std::string& error);

}  // namespace emu
