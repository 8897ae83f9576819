// The synthetic scene the emulator shows, rendered by casting one ray per
// beam: ground, walls, boxes, a pole, a sphere that moves, surfaces of
// different reflectivity and a half-transparent panel that gives a second
// echo. The ambient image is rendered at three times the horizontal
// resolution when the grid is 192 columns wide.
//
// Sensor frame: x forward, y left, z up, millimetres; the sensor sits 1 m
// above the ground.
#pragma once

#include <cstdint>
#include <vector>

#include "frame_source.h"
#include "zq_wire.h"

namespace emu {

struct RenderSettings {
    bool ambient = true;
    bool depth = true;
    bool intensity = true;
    bool multi_echo = false;
    bool depth_completion = false;
};

// Fixed geometry of the scene (also used by tests to know what to expect).
namespace scene {
constexpr float kGroundZ = -1000.f;      // ground plane
constexpr float kBackWallX = 20000.f;    // back wall plane, up to z = 4000
constexpr float kSideWallY = 6000.f;     // side walls at y = +-6000, up to z = 2000
constexpr float kGlassX = 3000.f;        // half-transparent panel: x = 3000,
constexpr float kGlassYMin = 500.f;      //   y in [500, 3000], z in [-1000, 800]
constexpr float kGlassYMax = 3000.f;
constexpr float kGlassZMax = 800.f;
constexpr float kMaxRange = 40000.f;
}  // namespace scene

struct Ray {
    float ox, oy, oz;  // origin, mm
    float dx, dy, dz;  // unit direction
};

struct Hit {
    float t = 0;             // range along the ray, mm
    float nx = 0, ny = 0, nz = 1;  // surface normal
    float reflectivity = 0;  // 0..1
    float transmit = 0;      // share of light passing through (glass)
    bool hit = false;
};

class SceneRenderer {
public:
    SceneRenderer(const zq::wire::Calibration& cal, int noise_mm, uint64_t seed);

    // Fills the images of `out` for scene time `t_s` (seconds, moves the
    // sphere). Meta fields other than images, sizes and flags stay as given.
    void render(double t_s, uint64_t frame_id, const RenderSettings& s, zq::wire::FrameContent& out) const;

    // First surface along a ray after `t_min`, at scene time t_s.
    static Hit trace(const Ray& r, double t_s, float t_min = 1.f, bool skip_glass = false);

private:
    zq::wire::Calibration cal_;
    std::vector<Ray> beams_;          // rows x cols
    std::vector<Ray> ambient_rays_;   // rows x ambient_cols
    int noise_mm_;
    uint64_t seed_;
};

// The renderer as the streamer's frame source; scene time runs with the
// frames' start times.
class RenderedSource : public FrameSource {
public:
    RenderedSource(const zq::wire::Calibration& cal, int noise_mm, uint64_t seed, uint64_t epoch_ns)
        : cal_(cal), renderer_(cal, noise_mm, seed), epoch_ns_(epoch_ns) {}
    const zq::wire::Calibration& calibration() const override { return cal_; }
    bool make_frame(uint64_t frame_id, uint64_t start_ns, const PlReg& reg, zq::wire::FrameContent& out) override {
        RenderSettings s;
        s.ambient = reg.packet_ambient_en;
        s.depth = reg.packet_depth_en;
        s.intensity = reg.packet_intensity_en;
        s.multi_echo = reg.packet_multi_echo_en;
        s.depth_completion = reg.depth_complt_en;
        renderer_.render(double(int64_t(start_ns - epoch_ns_)) * 1e-9, frame_id, s, out);
        return true;
    }

private:
    zq::wire::Calibration cal_;
    SceneRenderer renderer_;
    uint64_t epoch_ns_;
};

}  // namespace emu
