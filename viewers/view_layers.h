// The rendering pieces of the 3-D view, each one actor (or a few) that is
// changed in place instead of being rebuilt:
//   cloud_layer    the live cloud, its points and colours rewritten per frame;
//   grid_layer     every grid line and distance label in one actor;
//   overlay_layer  picked points, the ruler, the colour legend, the axes marker.
// VTK types are only forward-declared here; the widget's header stays free
// of them.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "cloud_build.h"
#include "grid_plan.h"
#include "view_math.h"

class vtkActor;
class vtkLODActor;
class vtkRenderer;
class vtkRenderWindowInteractor;

namespace qiv {

// The live cloud: one polydata (float points, RGB colours, one vertex per
// drawn slot) behind one actor. Slots that are not drawn (no return,
// filtered) stay in the data as blanks at the origin but get no vertex, so
// they are neither rendered nor picked.
class cloud_layer {
public:
    cloud_layer();
    ~cloud_layer();
    vtkLODActor* actor() const;
    // Copies positions (metres) and colours of every slot of `cloud`; a vertex
    // for each slot whose origin is drawn. `origins` has the cloud's size.
    void update(const pcl::PointCloud<pcl::PointXYZRGB>& cloud, const std::vector<point_origin>& origins);
    long vertex_count() const;  // drawn points

private:
    struct data;
    std::unique_ptr<data> d_;
};

// The grid: all lines (grey) and distance labels (white, flat on the ground
// beside the grid, sized to the label step) of the shapes given, as one
// polydata behind one actor; unlit, not pickable.
class grid_layer {
public:
    grid_layer();
    ~grid_layer();
    vtkActor* actor() const;
    // Replaces the geometry. `label_step`, `extent` and `font_scale` place the
    // text shapes (place_grid_label).
    void rebuild(const std::vector<grid_shape>& shapes, double label_step, double extent, double font_scale);
    long line_count() const;
    long label_count() const;
    bool empty() const;

private:
    struct data;
    std::unique_ptr<data> d_;
};

// What the colour legend shows. Values in the units of the title.
struct legend_spec {
    bool visible = false;
    std::string title;
    double lo = 0.0, hi = 1.0;         // the ends of the bar (lo at the bottom)
    std::string format = "%.0f";       // printf format of the numbers
    // The colour of the value lo + k x (hi - lo) / 255, for k = 0 .. 255.
    std::array<std::array<unsigned char, 3>, 256> colours{};
};

// Marks over the scene. Texts are 2-D, anchored next to a point of the
// scene so they follow it when the camera moves.
class overlay_layer {
public:
    explicit overlay_layer(vtkRenderer* renderer);
    ~overlay_layer();

    // The small axes marker in the bottom-left corner (needs the interactor).
    void attach_axes_marker(vtkRenderWindowInteractor* interactor);
    bool axes_marker_shown() const;

    // Up to two marked points; `label` is shown next to `label_at` (a point of
    // the scene), empty for none; a ruler line joins two points when `ruler`.
    void show_marks(const std::vector<vec3>& points, bool ruler, const vec3& label_at, const std::string& label);
    void clear_marks();
    std::string label_text() const;   // as shown, empty when hidden
    bool ruler_shown() const;
    long marked_points() const;

    void show_legend(const legend_spec& spec);
    legend_spec shown_legend() const;  // read back from the bar as drawn
    // The colour the bar shows for a value (read from the bar's own table).
    std::array<unsigned char, 3> legend_colour(double value) const;

private:
    struct data;
    std::unique_ptr<data> d_;
};

}  // namespace qiv
