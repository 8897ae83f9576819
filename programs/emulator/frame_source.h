// Where the emulator's frames come from: the scene renderer, or (later) a
// recording being replayed.
#pragma once

#include <cstdint>

#include "device_state.h"
#include "zq_wire.h"

namespace emu {

class FrameSource {
public:
    virtual ~FrameSource() = default;
    virtual const zq::wire::Calibration& calibration() const = 0;
    // Content of one frame under the registers `reg` (which images, echoes,
    // completion). The streamer sets meta.frame_id, start_ns and duration_ns
    // afterwards. false: no frame now.
    virtual bool make_frame(uint64_t frame_id, uint64_t start_ns, const PlReg& reg, zq::wire::FrameContent& out) = 0;
};

}  // namespace emu
