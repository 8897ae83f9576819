/*
 * Turns one lidar frame into a coloured point cloud and, when asked, a parallel table giving each
 * slot's grid cell, echo and raw intensity. build_cloud first sizes and blanks the whole cloud
 * from cloud_layers, then fills each drawn echo's layer cell by cell, skipping empty returns and
 * points outside the distance window. A point's colour is either a fixed triple picked by the
 * colour code or, for the picture codes, a pixel read through picture_sampler, which scales grid
 * cells onto a picture of another size. Cloud and origins share one index, so slot k of one
 * describes slot k of the other.
 */
#include "cloud_build.h"

#include <algorithm>
#include <cmath>

namespace qiv {
namespace {

// Reads picture pixels for grid cells of a rows x cols frame.
class picture_sampler {
public:
    // A missing, empty or non-8UC3 picture leaves the sampler invalid; row() dereferences the
    // stored pointer, so it may only be called when valid() is true.
    picture_sampler(const cv::Mat* picture, int rows, int cols)
        : pic_(picture && !picture->empty() && picture->type() == CV_8UC3 ? picture : nullptr),
          rows_(rows), cols_(cols) {}

    bool valid() const { return pic_ != nullptr; }

    const uchar* row(int r) const {
        // Scales in 64 bits and truncates: with 64 grid rows and a 128-row picture, grid row 5
        // reads picture row 10.
        const int pr = static_cast<int>(static_cast<long long>(r) * pic_->rows / rows_);
        return pic_->ptr<uchar>(pr);
    }
    int column(int c) const { return static_cast<int>(static_cast<long long>(c) * pic_->cols / cols_); }

private:
    const cv::Mat* pic_;
    int rows_, cols_;
};

}  // namespace

int cloud_layers(const NAVRIX::LidarZQ::scene_t& scene, const cloud_settings& s) {
    const int echoes = static_cast<int>(scene.pointcloud.size());
    const int flags = (s.enable1 ? 1 : 0) + (s.enable2 ? 1 : 0);
    return std::min(echoes, flags);
}

void build_cloud(const NAVRIX::LidarZQ::scene_t& scene, const cloud_settings& s,
                 const cloud_pictures& pictures, pcl::PointCloud<pcl::PointXYZRGB>& cloud,
                 std::vector<point_origin>* origins) {
    const int rows = scene.rows;
    const int cols = scene.cols;
    const size_t P = static_cast<size_t>(rows) * static_cast<size_t>(cols);
    const int layers = cloud_layers(scene, s);
    const size_t N = static_cast<size_t>(layers) * P;

    pcl::PointXYZRGB blank;
    blank.x = blank.y = blank.z = 0.f;
    blank.r = blank.g = blank.b = 0;
    blank.a = 255;
    cloud.points.resize(N);  // keeps the capacity of earlier frames
    std::fill(cloud.points.begin(), cloud.points.end(), blank);
    cloud.width = 1;
    cloud.height = static_cast<std::uint32_t>(N);
    cloud.is_dense = true;  // every slot is finite: dropped points sit at the origin
    if (origins) origins->assign(N, point_origin{});  // keeps the capacity of earlier frames
    // Both containers are resized before this return, so an empty frame leaves them at size zero
    // and still in step.
    if (N == 0) return;

    // Echoes drawn, in layer order.
    int drawn[2];
    int n_drawn = 0;
    const int echoes = static_cast<int>(scene.pointcloud.size());
    // Echoes go into layers in echo order, and the second echo needs the frame to carry one: both
    // flags on over a one-echo frame draw only echo 0.
    if (s.enable1 && echoes > 0) drawn[n_drawn++] = 0;
    if (s.enable2 && echoes > 1 && n_drawn < layers) drawn[n_drawn++] = 1;

    // Settings are in metres and the echo points in millimetres: a min_distance of 0.5 gives lo =
    // 500.
    const double lo = s.min_distance * 1000.0;
    const double hi = s.max_distance * 1000.0;

    const cv::Mat* picture = nullptr;
    switch (s.point_color) {
    case kAmbient: picture = &pictures.ambient; break;
    case kDepth: picture = &pictures.depth; break;
    case kIntensity: picture = &pictures.intensity; break;
    default: break;
    }
    const picture_sampler sampler(picture, rows, cols);

    std::uint8_t fixed[3] = {0, 0, 0};
    switch (s.point_color) {
    case kWhite: fixed[0] = fixed[1] = fixed[2] = 255; break;
    case kRed: fixed[0] = 255; break;
    case kGreen: fixed[1] = 255; break;
    case kBlue: fixed[2] = 255; break;
    case kAmbient:
    case kDepth:
    case kIntensity:
        // A picture code whose picture cannot be sampled falls back to white rather than black.
        if (!sampler.valid()) fixed[0] = fixed[1] = fixed[2] = 255;
        break;
    default: break;  // unknown code: black
    }
    const bool from_picture = picture != nullptr && sampler.valid();

    for (int layer = 0; layer < n_drawn; ++layer) {
        const auto& echo = scene.pointcloud[static_cast<size_t>(drawn[layer])];
        const size_t cells = std::min(P, echo.size());  // a short echo list: missing cells stay blank
        pcl::PointXYZRGB* out = cloud.points.data() + static_cast<size_t>(layer) * P;
        if (origins) {
            const auto e = static_cast<size_t>(drawn[layer]);
            // Intensity is attached only when this echo's intensity image covers the whole grid;
            // otherwise every slot of the layer records has_intensity as false.
            const std::uint16_t* inten = e < scene.intensity_image.size() && scene.intensity_image[e].size() >= P
                                             ? scene.intensity_image[e].data()
                                             : nullptr;
            point_origin* o = origins->data() + static_cast<size_t>(layer) * P;
            // All P cells are described, including those past a short echo list, so even slots
            // that stay blank keep their row, column and echo.
            for (size_t i = 0; i < P; ++i) {
                o[i].row = static_cast<std::uint16_t>(i / static_cast<size_t>(cols));
                o[i].col = static_cast<std::uint16_t>(i % static_cast<size_t>(cols));
                o[i].echo = static_cast<std::uint8_t>(drawn[layer]);
                o[i].drawn = false;
                o[i].has_intensity = inten != nullptr;
                o[i].intensity = inten ? inten[i] : 0;
            }
        }
        for (int r = 0; r < rows; ++r) {
            const size_t row_start = static_cast<size_t>(r) * static_cast<size_t>(cols);
            // Stops at the first row that starts beyond the echo's points; row_cells cuts the last
            // partial row.
            if (row_start >= cells) break;
            const uchar* pic_row = from_picture ? sampler.row(r) : nullptr;
            const int row_cells = static_cast<int>(std::min<size_t>(cols, cells - row_start));
            for (int c = 0; c < row_cells; ++c) {
                const size_t i = row_start + static_cast<size_t>(c);
                const auto& p = echo[i];
                const float d = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
                if (!std::isfinite(d) || d == 0.f) continue;  // (0, 0, 0) means no return
                // Truncation comes first, then the exclusive bounds: with lo = 500, a point at
                // 500.7 mm floors to 500 and is dropped, while one at 501.2 mm is kept.
                const double dmm = std::floor(static_cast<double>(d));  // whole millimetres
                if (!(lo < dmm && dmm < hi)) continue;
                pcl::PointXYZRGB& q = out[i];
                // Only points that pass both filters are flagged, so origins tell a written point
                // from a blank slot at the origin.
                if (origins) (*origins)[static_cast<size_t>(layer) * P + i].drawn = true;
                q.x = p.x / 1000.f;
                q.y = p.y / 1000.f;
                q.z = p.z / 1000.f;
                if (pic_row) {
                    const uchar* px = pic_row + 3 * sampler.column(c);
                    q.r = px[0];
                    q.g = px[1];
                    q.b = px[2];
                } else {
                    q.r = fixed[0];
                    q.g = fixed[1];
                    q.b = fixed[2];
                }
            }
        }
    }
}

}  // namespace qiv
