/*
 * Builds range frames by ray tracing a fixed room with a moving sphere: one ray per calibrated
 * beam, plus finer rays for the ambient image. trace() tests the ray against every object and
 * keeps the nearest hit through consider(); a half-transparent panel also lets the surface behind
 * it answer. render() turns hits into signal, range with noise, intensity and ambient light, and
 * can fill single holes in the depth image. All randomness is hashed from the seed, the frame id
 * and the cell index, so the same frame id gives the same noise.
 */
#include "scene_renderer.h"
#include "zq_model.h"

#include <algorithm>
#include <cmath>

namespace emu {

namespace {

constexpr double kDegToRad = 3.14159265358979323846 / 180.0;

// Repeated calls feed earlier outputs back in, which gives independent-looking values per seed,
// frame and cell without any generator state.
uint64_t mix(uint64_t x) {  // splitmix64 finaliser
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// uniform in [0, 1)
double unit(uint64_t h) { return double(h >> 11) * (1.0 / 9007199254740992.0); }

// The ray starts at the origin. Azimuth turns in the x-y plane from +x towards +y, and elevation
// lifts towards +z, so (0, 0) points along +x.
Ray make_ray(double az_deg, double el_deg) {
    const double az = az_deg * kDegToRad, el = el_deg * kDegToRad;
    return Ray{0.f, 0.f, 0.f, float(std::cos(el) * std::cos(az)), float(std::cos(el) * std::sin(az)),
               float(std::sin(el))};
}

void consider(Hit& best, float t, float nx, float ny, float nz, float refl, float transmit = 0.f) {
    // Only hits in front of the origin that are nearer than the current best replace it, so the
    // nearest surface wins whatever the order of tests.
    if (t <= 0 || (best.hit && t >= best.t)) return;
    best.hit = true;
    best.t = t;
    best.nx = nx;
    best.ny = ny;
    best.nz = nz;
    best.reflectivity = refl;
    best.transmit = transmit;
}

// Axis-aligned box by slabs; reports the entry face.
void box(Hit& best, const Ray& r, float t_min, float cx, float cy, float cz, float hx, float hy, float hz, float refl) {
    const float o[3] = {r.ox - cx, r.oy - cy, r.oz - cz};
    const float d[3] = {r.dx, r.dy, r.dz};
    const float h[3] = {hx, hy, hz};
    float t0 = -1e30f, t1 = 1e30f;
    int axis = -1;
    float sign = 0;
    for (int i = 0; i < 3; ++i) {
        // A ray parallel to a slab can hit only if its origin lies between that slab's faces.
        if (std::fabs(d[i]) < 1e-9f) {
            if (std::fabs(o[i]) > h[i]) return;
            continue;
        }
        float a = (-h[i] - o[i]) / d[i], b = (h[i] - o[i]) / d[i];
        float s = -1;
        // `s` is the sign of the face entered. A positive direction enters through the -h face
        // (normal -1), a negative one through the +h face.
        if (a > b) std::swap(a, b), s = 1;
        // The entry point is the largest near-plane distance, and its axis gives the face normal.
        if (a > t0) t0 = a, axis = i, sign = s;
        t1 = std::min(t1, b);
    }
    // The ray misses when the slabs do not overlap. A ray that starts inside the box, or enters it
    // before `t_min`, gets no hit from this box.
    if (t0 > t1 || t0 < t_min || axis < 0) return;
    float n[3] = {0, 0, 0};
    n[axis] = sign;
    consider(best, t0, n[0], n[1], n[2], refl);
}

}  // namespace

Hit SceneRenderer::trace(const Ray& r, double t_s, float t_min, bool skip_glass) {
    using namespace scene;
    Hit best;
    // Ground, with a 1 m checker of two reflectivities.
    if (r.dz < 0) {
        const float t = (kGroundZ - r.oz) / r.dz;
        if (t > t_min) {
            const float x = r.ox + t * r.dx, y = r.oy + t * r.dy;
            // Squares of 1000 units alternate by the parity of floor(x/1000) + floor(y/1000).
            const bool dark = (int(std::floor(x / 1000.f)) + int(std::floor(y / 1000.f))) & 1;
            consider(best, t, 0, 0, 1, dark ? 0.22f : 0.38f);
        }
    }
    // Back wall with horizontal stripes, up to 4 m above the ground.
    if (r.dx > 0) {
        const float t = (kBackWallX - r.ox) / r.dx;
        const float z = r.oz + t * r.dz;
        if (t > t_min && z <= 4000.f && z >= kGroundZ) {
            // Bands 500 units high alternate upwards from the ground.
            const bool stripe = int(std::floor((z - kGroundZ) / 500.f)) & 1;
            consider(best, t, -1, 0, 0, stripe ? 0.30f : 0.55f);
        }
    }
    // Side walls, 3 m high.
    for (float side : {kSideWallY, -kSideWallY}) {
        // Only the wall the ray moves towards is tested. The normal points back into the room.
        if (r.dy * side <= 0) continue;
        const float t = (side - r.oy) / r.dy;
        const float z = r.oz + t * r.dz;
        if (t > t_min && z <= 2000.f && z >= kGroundZ) consider(best, t, 0, side > 0 ? -1.f : 1.f, 0, 0.45f);
    }
    // A bright box behind the panel and a dark one on the right.
    box(best, r, t_min, 6000, 1500, -400, 500, 500, 600, 0.80f);
    box(best, r, t_min, 9000, -2500, -250, 750, 750, 750, 0.10f);
    // A pole: vertical cylinder of radius 100 at (4000, -1000), up to z = 2000.
    {
        const float px = r.ox - 4000.f, py = r.oy + 1000.f, rad = 100.f;
        const float a = r.dx * r.dx + r.dy * r.dy;
        const float b = 2 * (px * r.dx + py * r.dy);
        const float c = px * px + py * py - rad * rad;
        const float disc = b * b - 4 * a * c;
        // Only the nearer root is used, so a ray from inside the pole gets no hit from it.
        if (a > 1e-12f && disc >= 0) {
            const float t = (-b - std::sqrt(disc)) / (2 * a);
            const float z = r.oz + t * r.dz;
            if (t > t_min && z >= kGroundZ && z <= 2000.f) {
                const float hx = px + t * r.dx, hy = py + t * r.dy;
                consider(best, t, hx / rad, hy / rad, 0, 0.90f);
            }
        }
    }
    // A sphere crossing from side to side every 8 s, 12 m ahead.
    {
        // The sphere's y follows a sine of period 8 s and amplitude 4000.
        const float cy = float(4000.0 * std::sin(2 * 3.14159265358979323846 * t_s / 8.0));
        const float cx = 12000.f, cz = -400.f, rad = 600.f;
        const float ox = r.ox - cx, oy = r.oy - cy, oz = r.oz - cz;
        const float b = ox * r.dx + oy * r.dy + oz * r.dz;
        const float c = ox * ox + oy * oy + oz * oz - rad * rad;
        // With a unit direction the quadratic's a is 1, so half the usual discriminant is enough.
        const float disc = b * b - c;
        if (disc >= 0) {
            const float t = -b - std::sqrt(disc);
            if (t > t_min) {
                const float hx = ox + t * r.dx, hy = oy + t * r.dy, hz = oz + t * r.dz;
                consider(best, t, hx / rad, hy / rad, hz / rad, 0.60f);
            }
        }
    }
    // The half-transparent panel.
    if (!skip_glass && r.dx > 0) {
        const float t = (kGlassX - r.ox) / r.dx;
        const float y = r.oy + t * r.dy, z = r.oz + t * r.dz;
        // The panel's transmission of 0.75 in the hit lets render() trace the surface behind it.
        if (t > t_min && y >= kGlassYMin && y <= kGlassYMax && z >= kGroundZ && z <= kGlassZMax)
            consider(best, t, -1, 0, 0, 0.12f, 0.75f);
    }
    // Surfaces beyond the maximum range are treated as no hit.
    if (best.hit && best.t > kMaxRange) best = Hit{};
    return best;
}

SceneRenderer::SceneRenderer(const zq::wire::Calibration& cal, int noise_mm, uint64_t seed)
    : cal_(cal), noise_mm_(noise_mm), seed_(seed) {
    const uint16_t rows = cal.rows, cols = cal.cols, acols = zq::model::ambient_width(cols);
    beams_.reserve(std::size_t(rows) * cols);
    ambient_rays_.reserve(std::size_t(rows) * acols);
    // With 3 ambient columns per beam column, each beam column's azimuth is split into three rays
    // offset by -step/3, 0 and +step/3. With 1, the offset is zero.
    const int sub = acols / cols;  // 3 or 1
    for (uint16_t r = 0; r < rows; ++r) {
        for (uint16_t c = 0; c < cols; ++c)
            beams_.push_back(make_ray(double(cal.col_azimuth_deg[c]) + cal.row_azimuth_offset_deg[r], cal.row_elevation_deg[r]));
        for (uint16_t c = 0; c < acols; ++c) {
            const uint16_t col = uint16_t(c / sub);
            // The column pitch is taken from the first two columns, so the table is assumed to be
            // evenly spaced.
            const double step = cols > 1 ? double(cal.col_azimuth_deg[0]) - cal.col_azimuth_deg[1] : 0.0;
            const double az = cal.col_azimuth_deg[col] + cal.row_azimuth_offset_deg[r] + (c % sub - (sub - 1) / 2.0) * step / sub;
            ambient_rays_.push_back(make_ray(az, cal.row_elevation_deg[r]));
        }
    }
}

namespace {

float cos_incidence(const Ray& r, const Hit& h) {
    return std::fabs(r.dx * h.nx + r.dy * h.ny + r.dz * h.nz);
}

// Returned signal strength (0..1) of a hit; below the threshold there is no return.
float signal(const Ray& r, const Hit& h, float scale = 1.f) {
    // Signal falls as 1/(1 + (t/12000)^2). For example, at 12000 it is halved.
    const float rr = h.t / 12000.f;
    return scale * h.reflectivity * cos_incidence(r, h) / (1.f + rr * rr);
}

constexpr float kDetect = 0.01f;

// The signal is scaled by 2.5 and saturates at 0.4 and above. For example, 0.2 gives 0.5, which is
// 32768.
uint16_t to_intensity(float s) { return uint16_t(std::lround(std::min(1.f, s * 2.5f) * 65535.f)); }

uint32_t ambient_of(const Ray& r, const Hit& h, uint64_t noise) {
    // Sun from above, front-left.
    const float sx = 0.30f, sy = 0.40f, sz = 0.866f;
    double v;
    if (!h.hit) {
        v = 3000.0 + 1500.0 * std::max(0.f, r.dz);  // sky
    } else {
        const float lit = std::max(0.f, h.nx * sx + h.ny * sy + h.nz * sz);
        // A hit is lit by the sun according to its normal, with a floor of 120 and a
        // reflectivity-based term. Rays with no hit see the sky, brighter the higher they point.
        v = 120.0 + 2600.0 * h.reflectivity * lit + 500.0 * h.reflectivity;
    }
    // The noise scales the value by a factor between 0.97 and 1.03.
    v *= 0.97 + 0.06 * unit(noise);  // shot noise
    return uint32_t(v);
}

}  // namespace

void SceneRenderer::render(double t_s, uint64_t frame_id, const RenderSettings& s, zq::wire::FrameContent& out) const {
    const uint16_t rows = cal_.rows, cols = cal_.cols;
    const std::size_t cells = std::size_t(rows) * cols;
    auto& m = out.meta;
    m.rows = rows;
    m.cols = cols;
    m.ambient_cols = zq::model::ambient_width(cols);
    // Two echoes are produced only when multi-echo output is on. A second surface seen through the
    // panel is dropped otherwise.
    m.echo_count = s.multi_echo ? 2 : 1;
    m.flags = uint8_t((s.ambient ? zq::wire::kHasAmbient : 0) | (s.depth ? zq::wire::kHasDepth : 0) |
                      (s.intensity ? zq::wire::kHasIntensity : 0) |
                      (s.depth_completion ? zq::wire::kDepthCompleted : 0) | (s.multi_echo ? zq::wire::kMultiEcho : 0));
    m.calib_id = cal_.id();
    // The frame seed mixes the emulator seed with the frame id, so each frame has new noise that
    // can still be repeated.
    const uint64_t fseed = mix(seed_ ^ mix(frame_id));

    out.depth.clear();
    out.intensity.clear();
    out.ambient.clear();
    if (s.depth || s.intensity) {
        std::vector<std::vector<uint32_t>> depth(m.echo_count, std::vector<uint32_t>(cells, 0));
        std::vector<std::vector<uint16_t>> inten(m.echo_count, std::vector<uint16_t>(cells, 0));
        for (std::size_t i = 0; i < cells; ++i) {
            const Ray& ray = beams_[i];
            const uint64_t h = mix(fseed ^ (uint64_t(i) * 0x9E3779B97F4A7C15ull));
            // About 0.6% of cells return nothing on each frame.
            if (unit(h) < 0.006) continue;  // a lost shot: no return at all
            Hit first = trace(ray, t_s);
            if (!first.hit) continue;
            auto range_of = [&](float t, uint64_t hh) {
                // The noise is uniform within plus or minus `noise_mm_`, and the range never falls
                // below 1, so 0 can mean no return.
                const double n = noise_mm_ ? (unit(hh) * 2.0 - 1.0) * noise_mm_ : 0.0;
                return uint32_t(std::max(1.0, std::round(t + n)));
            };
            const float s1 = signal(ray, first);
            bool first_ok = s1 >= kDetect;
            if (first_ok) {
                // The first echo and the behind echo use differently mixed hashes, so their noise
                // is independent.
                depth[0][i] = range_of(first.t, mix(h));
                inten[0][i] = to_intensity(s1);
            }
            if (first.transmit > 0) {
                // Light through the panel: the surface behind answers too.
                Hit behind = trace(ray, t_s, first.t + 1.f, true);
                // The surface behind is scaled by transmit squared for the trip there and back.
                // For example, 0.75 gives 0.5625.
                const float s2 = behind.hit ? signal(ray, behind, first.transmit * first.transmit) : 0.f;
                if (behind.hit && s2 >= kDetect) {
                    // If the panel itself is too weak to detect, the surface behind it becomes
                    // echo 0.
                    const int e = first_ok ? 1 : 0;
                    if (e < m.echo_count) {
                        depth[e][i] = range_of(behind.t, mix(h + 1));
                        inten[e][i] = to_intensity(s2);
                    }
                }
            }
        }
        if (s.depth_completion) {
            // Fill a hole between two neighbours (left/right, else up/down)
            // that agree within 5%.
            auto& d = depth[0];
            auto& in = inten[0];
            // Holes are judged against a copy, so a filled cell never helps fill its neighbour.
            // Only echo 0 is filled, and border cells are left as they are.
            const std::vector<uint32_t> src = d;
            const std::vector<uint16_t> isrc = in;
            for (uint16_t r = 1; r + 1 < rows; ++r)
                for (uint16_t c = 1; c + 1 < cols; ++c) {
                    const std::size_t i = std::size_t(r) * cols + c;
                    if (src[i]) continue;
                    for (std::size_t step : {std::size_t(1), std::size_t(cols)}) {
                        const uint32_t a = src[i - step], b = src[i + step];
                        const uint32_t lo = std::min(a, b), hi = std::max(a, b);
                        // Both neighbours must return and agree within 5%. For example, 1000 and
                        // 1040 fill with 1020, while 1000 and 1060 leave the hole.
                        if (lo == 0 || hi > lo + lo / 20) continue;
                        d[i] = (a + b + 1) / 2;
                        in[i] = uint16_t((uint32_t(isrc[i - step]) + isrc[i + step] + 1) / 2);
                        break;
                    }
                }
        }
        // Depth and intensity are computed together, but only the images that are switched on are
        // kept.
        if (s.depth) out.depth = std::move(depth);
        if (s.intensity) out.intensity = std::move(inten);
    }
    if (s.ambient) {
        out.ambient.resize(ambient_rays_.size());
        for (std::size_t i = 0; i < ambient_rays_.size(); ++i) {
            const Ray& ray = ambient_rays_[i];
            Hit h = trace(ray, t_s);
            uint64_t nz = mix(fseed ^ (uint64_t(i) * 0xD1B54A32D192ED03ull));
            uint32_t a = ambient_of(ray, h, nz);
            if (h.hit && h.transmit > 0) {  // seen through the panel, slightly darker
                Hit behind = trace(ray, t_s, h.t + 1.f, true);
                // Through the panel the ambient value is 80% from the surface behind and 20% from
                // the panel, with the same noise draw.
                a = uint32_t(0.8 * ambient_of(ray, behind, nz) + 0.2 * a);
            }
            out.ambient[i] = a;
        }
    }
}

}  // namespace emu
