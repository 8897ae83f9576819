#include "replay_source.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "zq_geometry.h"

namespace emu {

std::unique_ptr<ReplaySource> ReplaySource::open(const std::string& path, std::string& error) {
    auto f = zq::DataFile::open(path, &error);
    if (!f) return nullptr;
    std::unique_ptr<ReplaySource> r(new ReplaySource);
    r->file_ = std::move(f);

    // Frame rate: the median gap between the start times of the first frames.
    std::vector<uint64_t> starts;
    for (std::size_t i = 0; i < r->file_->size() && starts.size() < 200; ++i)
        if (r->file_->read_raw(i, r->raw_)) starts.push_back(r->raw_.meta.start_ns);
    if (starts.empty()) {
        error = path + ": no frame can be read";
        return nullptr;
    }
    std::vector<uint64_t> gaps;
    for (std::size_t i = 1; i < starts.size(); ++i)
        if (starts[i] > starts[i - 1]) gaps.push_back(starts[i] - starts[i - 1]);
    if (!gaps.empty()) {
        std::nth_element(gaps.begin(), gaps.begin() + std::ptrdiff_t(gaps.size() / 2), gaps.end());
        const double fps = 1e9 / double(gaps[gaps.size() / 2]);
        r->fps_ = std::clamp(int(std::lround(fps)), 1, 30);
    }

    // Direction table: the one the frames were measured with; without one,
    // an ideal table of the frames' grid (points then follow from it).
    r->file_->read_raw(0, r->raw_);
    const zq::wire::FrameMeta m = r->raw_.meta;
    bool found = false;
    for (const auto& c : r->file_->calibrations())
        if (c.id() == m.calib_id && c.rows == m.rows && c.cols == m.cols) {
            r->cal_ = c;
            found = true;
        }
    if (!found) r->cal_ = zq::make_uniform_calibration(m.rows, m.cols, 120.f, 28.f);
    return r;
}

void ReplaySource::apply_registers(const PlReg& reg, zq::wire::FrameContent& f) {
    if (!reg.packet_ambient_en) {
        f.ambient.clear();
        f.meta.flags &= uint8_t(~zq::wire::kHasAmbient);
    }
    if (!reg.packet_depth_en) {
        f.depth.clear();
        f.meta.flags &= uint8_t(~zq::wire::kHasDepth);
    }
    if (!reg.packet_intensity_en) {
        f.intensity.clear();
        f.meta.flags &= uint8_t(~zq::wire::kHasIntensity);
    }
    if (!reg.packet_multi_echo_en && f.meta.echo_count > 1) {
        f.meta.echo_count = 1;
        if (f.depth.size() > 1) f.depth.resize(1);
        if (f.intensity.size() > 1) f.intensity.resize(1);
        f.meta.flags &= uint8_t(~zq::wire::kMultiEcho);
    }
}

bool ReplaySource::make_frame(uint64_t, uint64_t, const PlReg& reg, zq::wire::FrameContent& out) {
    // The next frame that reads back whole (a damaged one is passed over).
    for (std::size_t tries = 0; tries < file_->size(); ++tries) {
        const std::size_t i = next_;
        next_ = (next_ + 1) % file_->size();
        if (!file_->read_raw(i, raw_)) continue;
        if (!zq::wire::decode_frame_payload(raw_.meta, raw_.payload.data(), raw_.payload.size(), out)) continue;
        // Every frame goes out with the table this source serves.
        if (raw_.meta.rows != cal_.rows || raw_.meta.cols != cal_.cols) continue;
        out.meta.calib_id = cal_.id();
        apply_registers(reg, out);
        return true;
    }
    return false;
}

}  // namespace emu
