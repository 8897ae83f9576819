// A recording as the emulator's frame source (zq-emulator --replay FILE):
// the recorded frames are sent again in a loop, at the recording's frame
// rate, with the recording's direction table; the output switches of the
// client still apply (a disabled image or the second echo is left out).
// Frame ids and time stamps are the streamer's, as for a live device.
#pragma once

#include <memory>
#include <string>

#include "frame_source.h"
#include "zq_data_file.h"
#include "zq_wire.h"

namespace emu {

class ReplaySource : public FrameSource {
public:
    // nullptr (reason in `error`) when the file cannot be played.
    static std::unique_ptr<ReplaySource> open(const std::string& path, std::string& error);

    const zq::wire::Calibration& calibration() const override { return cal_; }
    bool make_frame(uint64_t frame_id, uint64_t start_ns, const PlReg& reg, zq::wire::FrameContent& out) override;

    // Frames per second the recording was made at (from its frames' start
    // times; 20 when it cannot tell), within 1..30.
    int recorded_fps() const { return fps_; }
    std::size_t frames() const { return file_->size(); }

    // What make_frame sends for a recorded frame under the registers `reg`.
    static void apply_registers(const PlReg& reg, zq::wire::FrameContent& f);

private:
    ReplaySource() = default;

    std::unique_ptr<zq::DataFile> file_;
    zq::wire::Calibration cal_;
    int fps_ = 20;
    std::size_t next_ = 0;
    zq::RawFrame raw_;
};

}  // namespace emu
