/*
 * Shows each frame as a coloured point cloud in a VTK view inside a Qt widget, with a grid, a
 * colour legend, point picking, a two-point ruler, camera fitting and file input and output.
 * updatePointCloud is the frame path: it builds the cloud and one origin record per point,
 * rewrites the single cloud actor in place, applies the projection and point size, follows picked
 * cells into the new frame, refreshes the legend and renders once. Impl holds the renderer, the
 * overlay that draws marks and the legend, the grid actor and the pick state. Picks are stored as
 * frame cells (echo, row, col), so they survive new frames. Mouse and key events reach the view
 * through the event filter, which tells clicks from drags before it picks.
 */
#include "viewer_pointcloud.h"

#include "pcd_read.h"

#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QStringList>
#include <QSurfaceFormat>
#include <QToolButton>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <unordered_set>

#include <QVTKOpenGLNativeWidget.h>
#include <vtkCamera.h>
#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkLODActor.h>
#include <vtkMatrix4x4.h>
#include <vtkObject.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkRenderWindow.h>
#include <vtkRenderer.h>
#include <vtkRendererCollection.h>
#include <vtkSmartPointer.h>

#include <pcl/io/pcd_io.h>
#include <pcl/visualization/pcl_visualizer.h>

#include "capture_log.h"
#include "cloud_build.h"
#include "grid_plan.h"
#include "image_convert.h"
#include "ui_viewer_pointcloud.h"
#include "view_layers.h"
#include "view_math.h"

namespace {

const char* const kGridId = "grid";  // the one shape that draws every grid line and label

// One picked cell: echo, row, column of the frame, with its values as of the
// last frame that drew it.
struct pick_ref {
    int echo = 0, row = 0, col = 0;
    qiv::vec3 xyz{};
    long intensity = -1;
    // Set to false by refresh_picks when the cell has no drawn point in the newest frame; xyz then
    // keeps the last position seen.
    bool present = true;  // drawn in the last frame
};

}  // namespace

struct viewer_pointcloud::Impl {
    vtkSmartPointer<vtkRenderer> renderer;
    vtkSmartPointer<vtkGenericOpenGLRenderWindow> window;
    qiv::cloud_layer cloud_actor;
    bool cloud_shown = false;
    std::vector<qiv::point_origin> origins;
    // Used to detect a change of frame shape, and as the stride between echo layers of origins in
    // refresh_picks.
    int rows = 0, cols = 0;  // geometry of the last frame

    qiv::grid_layer grid;
    std::vector<qiv::grid_shape> cart_shapes, polar_shapes;
    // Set by setGrid_cartesian and passed to the grid on every rebuild, including rebuilds that
    // only the polar grid causes.
    double label_step = 0.0, label_extent = 0.0, label_font = 0.5;
    // Null while the grid is empty; grid_line_count, grid_label_count and fit_view treat null as
    // no grid shown.
    pcl::visualization::PCLVisualizer* grid_view = nullptr;  // where the grid actor is shown

    std::unique_ptr<qiv::overlay_layer> overlay;
    pick_mode mode = pick_mode::orbit;
    // pick_at adds a second entry only in ruler mode when exactly one is held, so the size stays
    // at 0, 1 or 2.
    std::vector<pick_ref> picks;  // at most two
    QToolButton* pick_button = nullptr;
    QToolButton* ruler_button = nullptr;
    QToolButton* fit_button = nullptr;

    // A left press that may end as a click (no drag in between).
    bool pressed = false, dragged = false, shift = false;
    QPoint press_pos;

    // Indexed by the scale's kind cast to an index, so the colour_scale kinds must keep this
    // order.
    std::array<qiv::colour_scale, 3> scales{};  // ambient, depth, intensity
    bool equalised_legend = false;

    vtkCamera* camera() const { return renderer->GetActiveCamera(); }
};

namespace {

using rgb_handler = pcl::visualization::PointCloudColorHandlerRGBField<pcl::PointXYZRGB>;

// Shows `c` under `id`: updates the existing actor in place, adds it the
// first time.
void show_cloud(pcl::visualization::PCLVisualizer& v, const viewer_pointcloud::cloud_type::Ptr& c,
                const std::string& id) {
    // Colours come from the points' own RGB fields, which build_cloud and the loader fill in.
    const rgb_handler colours(c);
    if (v.contains(id))
        v.updatePointCloud<pcl::PointXYZRGB>(c, colours, id);
    else
        v.addPointCloud<pcl::PointXYZRGB>(c, colours, id, 0);
}

// File names are passed to the writers and the reader in the local 8-bit encoding.
std::string local8(const QString& s) { return s.toLocal8Bit().toStdString(); }

// Writes through a temporary file beside the target and renames it into
// place, so a failed write never leaves a partial file under the final name.
template <typename Writer>
bool write_replacing(const std::string& path, Writer&& writer, std::string* error) {
    // For path "a.pcd" the writer gets "a.pcd.part". On any failure the part file is removed and
    // the error text is set only if a pointer was given.
    const std::string part = path + ".part";
    try {
        if (!writer(part)) {
            std::remove(part.c_str());
            if (error) *error = "write failed";
            return false;
        }
    } catch (const std::exception& e) {
        std::remove(part.c_str());
        if (error) *error = e.what();
        return false;
    }
    if (std::rename(part.c_str(), path.c_str()) != 0) {
        std::remove(part.c_str());
        if (error) *error = "cannot rename into place";
        return false;
    }
    return true;
}

vtkRenderer* first_renderer(pcl::visualization::PCLVisualizer* view) {
    return view->getRendererCollection()->GetFirstRenderer();
}

// The drawn points of a cloud (and the slots they came from).
void drawn_points(const viewer_pointcloud::cloud_type& cloud, const std::vector<qiv::point_origin>& origins,
                  std::vector<qiv::point3>& pts, std::vector<size_t>* slot_of) {
    // When origins match the cloud one to one, their drawn flags decide. Otherwise a point at
    // exactly (0, 0, 0) counts as not drawn. pts keeps the cloud's order, and slot_of maps each
    // entry back to its cloud index.
    const bool know = origins.size() == cloud.size();
    for (size_t i = 0; i < cloud.size(); ++i) {
        const auto& p = cloud.points[i];
        if (know ? !origins[i].drawn : (p.x == 0.f && p.y == 0.f && p.z == 0.f)) continue;
        pts.push_back({p.x, p.y, p.z});
        if (slot_of) slot_of->push_back(i);
    }
}

qiv::camera_pose pose_of(vtkCamera* c) {
    qiv::camera_pose p;
    c->GetPosition(p.position.data());
    c->GetFocalPoint(p.focal.data());
    c->GetViewUp(p.view_up.data());
    p.parallel_scale = c->GetParallelScale();
    return p;
}

void apply_pose(vtkCamera* c, const qiv::camera_pose& p) {
    c->SetPosition(p.position.data());
    c->SetFocalPoint(p.focal.data());
    c->SetViewUp(p.view_up.data());
    c->SetParallelScale(p.parallel_scale);
}

}  // namespace

// Sets the default GL format for surfaces made after the call, so it only affects views created
// afterwards.
void viewer_pointcloud::prepare_surface_format() {
    QSurfaceFormat::setDefaultFormat(QVTKOpenGLNativeWidget::defaultFormat());
}

// The order matters: the renderer and render window come first, the visualizer is built on them,
// then the widget is given that render window, the interactor is set up on it, and the overlay is
// attached last.
viewer_pointcloud::viewer_pointcloud(QWidget* parent) : QWidget(parent), ui(nullptr), d(new Impl) {
    qiv_register_viewer_metatypes();
    // The visualizer draws into a render window that the Qt widget owns the
    // GL context of; it gets no interactor of its own.
    d->renderer = vtkSmartPointer<vtkRenderer>::New();
    d->window = vtkSmartPointer<vtkGenericOpenGLRenderWindow>::New();
    d->window->AddRenderer(d->renderer);
    viewer.reset(new pcl::visualization::PCLVisualizer(d->renderer, d->window, "pclviz_", false));

    setAttribute(Qt::WA_DeleteOnClose);
    vtkObject::GlobalWarningDisplayOff();

    ui = new Ui::viewer_pointcloud;
    ui->setupUi(this);

    // Both clouds start empty. A loaded cloud replaces load_cloud later, and updatePointCloud
    // refills cloud in place.
    cloud.reset(new cloud_type);
    cloud->width = 0;
    cloud->height = 0;
    load_cloud.reset(new cloud_type);
    load_cloud->width = 0;
    load_cloud->height = 0;

    ui->qvtkWidget->setMinimumSize(640, 480);
    ui->qvtkWidget->setRenderWindow(viewer->getRenderWindow());
    ui->qvtkWidget->setBackgroundRole(QPalette::Light);
    ui->qvtkWidget->update();

    viewer->setupInteractor(ui->qvtkWidget->interactor(), ui->qvtkWidget->renderWindow());
    // No multisampling: under a software renderer it costs about two thirds
    // of every frame (the whole image at eight samples a pixel), and points,
    // which are squares of a few pixels, look crisper without it.
    ui->qvtkWidget->renderWindow()->SetMultiSamples(0);
    viewer->setShowFPS(false);
    viewer->initCameraParameters();
    // The start view stands one metre behind the origin, looking along +x, the device's forward,
    // with z up.
    viewer->setCameraPosition(-1, 0, 0, 0, 0, 0, 0, 0, 1);

    // The overlay draws on the same renderer; its axes marker needs the widget's interactor, which
    // is why the destructor releases the overlay before deleting the UI.
    d->overlay.reset(new qiv::overlay_layer(d->renderer));
    d->overlay->attach_axes_marker(ui->qvtkWidget->interactor());

    // The view's own tools, in its top-left corner.
    auto* tools = new QWidget(ui->qvtkWidget);
    tools->setObjectName("view_tools");
    auto* row = new QHBoxLayout(tools);
    row->setContentsMargins(6, 6, 6, 6);
    row->setSpacing(4);
    // With NoFocus, clicking a tool leaves the keyboard with the view, so Esc still reaches the
    // event filter.
    auto make_button = [&](const char* name, const QString& text, const QString& tip, bool checkable) {
        auto* b = new QToolButton(tools);
        b->setObjectName(QString::fromLatin1(name));
        b->setText(text);
        b->setToolTip(tip);
        b->setCheckable(checkable);
        b->setFocusPolicy(Qt::NoFocus);
        row->addWidget(b);
        return b;
    };
    d->pick_button = make_button("btn_pick_point", tr("Pick"),
                                 tr("Read a point: click it (Shift+click works in every mode). Esc clears."), true);
    d->ruler_button = make_button("btn_ruler", tr("Ruler"),
                                  tr("Measure: click two points for the 3-D and horizontal distance. Esc clears."),
                                  true);
    d->fit_button = make_button("btn_fit_view", tr("Fit"), tr("Fit the view to the cloud (F)"), false);
    tools->adjustSize();
    // The two modes exclude each other (set_pick_mode sets both buttons).
    connect(d->pick_button, &QToolButton::toggled, this,
            [this](bool on) { set_pick_mode(on ? pick_mode::point : pick_mode::orbit); });
    connect(d->ruler_button, &QToolButton::toggled, this,
            [this](bool on) { set_pick_mode(on ? pick_mode::ruler : pick_mode::orbit); });
    connect(d->fit_button, &QToolButton::clicked, this, &viewer_pointcloud::fit_view);
    // Clicks, drags and Esc in the view; a click also gives it the keyboard.
    ui->qvtkWidget->setFocusPolicy(Qt::StrongFocus);
    ui->qvtkWidget->installEventFilter(this);

    // Modal boxes by default; tests replace both seams.
    show_critical = [this](const QString& title, const QString& text) {
        QMessageBox::critical(this, title, text, QMessageBox::Ok);
    };
    show_warning = [this](const QString& title, const QString& text) {
        QMessageBox::warning(this, title, text, QMessageBox::Ok);
    };
}

viewer_pointcloud::~viewer_pointcloud() {
    d->overlay.reset();  // lets go of the interactor before the widget does
    delete ui;
}

void viewer_pointcloud::render_now() {
    ui->qvtkWidget->renderWindow()->Render();
}

const std::vector<qiv::point_origin>& viewer_pointcloud::cloud_origins() const { return d->origins; }

void viewer_pointcloud::updatePointCloud(const NAVRIX::LidarZQ::scene_t& scene) {
    try {
        qiv::cloud_settings s;
        s.point_color = point_color;
        s.min_distance = min_distance;
        s.max_distance = max_distance;
        s.enable1 = echo_enable.enable1;
        s.enable2 = echo_enable.enable2;
        qiv::cloud_pictures pictures;
        pictures.ambient = ambient_color_image;
        pictures.depth = depth_color_image;
        pictures.intensity = intensity_color_image;
        // Fills cloud and origins in place from the scene, with the current colour, distance and
        // echo settings and the last pictures.
        qiv::build_cloud(scene, s, pictures, *cloud, &d->origins);
        if ((scene.rows != d->rows || scene.cols != d->cols) && !d->picks.empty()) {
            d->picks.clear();  // another frame shape: the picked cells mean nothing now
            show_picks();
        }
        d->rows = scene.rows;
        d->cols = scene.cols;

        // The cloud's actor keeps its data and is rewritten in place.
        d->cloud_actor.update(*cloud, d->origins);
        if (!d->cloud_shown) {
            // Only the first frame adds the actor to the renderer. It is also registered under
            // "cloud" in the visualizer's cloud map, so that id names this actor.
            d->renderer->AddActor(d->cloud_actor.actor());
            (*viewer->getCloudActorMap())["cloud"].actor = d->cloud_actor.actor();
            d->cloud_shown = true;
        }

        vtkCamera* cam = d->camera();
        cam->SetParallelProjection(orthogonal ? 1 : 0);  // no change, no cost
        // setAxisView handles one request per call and clears its flag; a flag still set is
        // handled by a later frame.
        if (xy_axis_request || yz_axis_request || zx_axis_request) setAxisView();

        vtkProperty* prop = d->cloud_actor.actor()->GetProperty();
        // The point size is written only when it differs from the actor's.
        if (prop->GetPointSize() != static_cast<float>(point_size)) prop->SetPointSize(static_cast<float>(point_size));

        // Picks follow the new points and the legend follows the new scales before the single
        // render, so both appear in the same image.
        refresh_picks();
        update_legend();
        d->renderer->ResetCameraClippingRange();  // the new points are never cut off
        // With VTK 9's Qt widget a repaint only shows the last image again:
        // rendering the window is what draws the new frame (once).
        render_now();
    } catch (const std::exception& e) {
        // A frame that throws is reported on standard output and not drawn; the last image stays.
        std::cout << e.what() << std::endl;
    }
}

// val is read as point size, maximum distance, minimum distance, only when it has exactly three
// entries. All settings take effect from the next frame.
void viewer_pointcloud::get_viewer_pointcloud(int color, std::vector<double>& val, bool enable) {
    point_color = color;
    if (val.size() == 3) {
        point_size = val[0];
        max_distance = val[1];
        min_distance = val[2];
    }
    orthogonal = enable;
}

void viewer_pointcloud::get_viewer_pointcloud_echo(bool enable1, bool enable2, bool enable3, bool enable4) {
    echo_enable.enable1 = enable1;
    echo_enable.enable2 = enable2;
    echo_enable.enable3 = enable3;
    echo_enable.enable4 = enable4;
}

void viewer_pointcloud::get_viewer_image_scale(qiv::colour_scale scale) {
    // Invalid scales are dropped, so the legend keeps the last valid one of that kind.
    if (!scale.valid) return;
    d->scales[static_cast<size_t>(scale.kind)] = scale;
}

// ---- colour legend -------------------------------------------------------------

void viewer_pointcloud::update_legend() {
    qiv::legend_spec spec;
    int kind = -1;
    const cv::Mat* picture = nullptr;
    switch (point_color) {
    case qiv::kAmbient: kind = 0; picture = &ambient_color_image; break;
    case qiv::kDepth: kind = 1; picture = &depth_color_image; break;
    case qiv::kIntensity: kind = 2; picture = &intensity_color_image; break;
    default: break;
    }
    // Fixed colours, or no picture yet (white points): nothing to explain.
    if (kind < 0 || picture->empty() || !d->scales[static_cast<size_t>(kind)].valid) {
        d->overlay->show_legend(spec);
        return;
    }
    const qiv::colour_scale& sc = d->scales[static_cast<size_t>(kind)];
    spec.visible = true;
    double unit = 1.0;
    switch (kind) {
    case 0: spec.title = tr("Ambient [photons]").toStdString(); break;
    case 1:
        spec.title = tr("Depth [m]").toStdString();
        unit = 1000.0;  // the picture's values are millimetres
        spec.format = "%.1f";
        break;
    default: spec.title = tr("Intensity").toStdString(); break;
    }
    // Equalised, the colours follow the values' ranks: the bar shows the
    // values linearly with the colours they actually got.
    if (sc.equalised) spec.title += tr("\nequalised").toStdString();
    // For depth, a scale of lo = 500 and hi = 20000 mm gives a bar from 0.5 to 20 m.
    spec.lo = sc.lo / unit;
    spec.hi = sc.hi / unit;
    // Samples the scale at 256 evenly spaced values: k = 0 gives lo, k = 255 gives hi, and k = 51
    // gives lo + (hi - lo) * 0.2.
    for (int k = 0; k < 256; ++k) {
        const auto c = qiv::scale_colour(sc, sc.lo + (sc.hi - sc.lo) * k / 255.0);
        spec.colours[static_cast<size_t>(k)] = {c[0], c[1], c[2]};
    }
    d->equalised_legend = sc.equalised;
    d->overlay->show_legend(spec);
}

viewer_pointcloud::legend_view viewer_pointcloud::legend() const {
    const qiv::legend_spec s = d->overlay->shown_legend();
    legend_view v;
    v.visible = s.visible;
    v.title = QString::fromStdString(s.title);
    v.lo = s.lo;
    v.hi = s.hi;
    // Reported as equalised only while the legend is visible.
    v.equalised = v.visible && d->equalised_legend;
    return v;
}

std::array<int, 3> viewer_pointcloud::legend_colour(double value) const {
    const auto c = d->overlay->legend_colour(value);
    return {c[0], c[1], c[2]};
}

bool viewer_pointcloud::axes_marker_shown() const { return d->overlay->axes_marker_shown(); }

// ---- picking and the ruler ----------------------------------------------------------

void viewer_pointcloud::set_pick_mode(pick_mode mode) {
    if (d->mode == mode) return;
    d->mode = mode;
    // Blocks the buttons' toggled signals: unchecking the pick button while the ruler is being
    // checked would otherwise call back into set_pick_mode with orbit.
    const QSignalBlocker b1(d->pick_button), b2(d->ruler_button);
    d->pick_button->setChecked(mode == pick_mode::point);
    d->ruler_button->setChecked(mode == pick_mode::ruler);
    ui->qvtkWidget->setCursor(mode == pick_mode::orbit ? Qt::ArrowCursor : Qt::CrossCursor);
    // Another mode starts afresh: the ruler's first click is its first end.
    d->picks.clear();
    show_picks();
    render_now();
}

viewer_pointcloud::pick_mode viewer_pointcloud::current_pick_mode() const { return d->mode; }

bool viewer_pointcloud::pick_at(const QPoint& widget_pos) {
    vtkRenderWindow* win = ui->qvtkWidget->renderWindow();
    const int* size = win->GetSize();
    const double ratio = ui->qvtkWidget->devicePixelRatioF();
    // Display pixels as the renderer counts them: origin bottom-left.
    const double px = widget_pos.x() * ratio;
    const double py = size[1] - 1 - widget_pos.y() * ratio;

    std::vector<qiv::point3> pts;
    std::vector<size_t> slot_of;
    drawn_points(*cloud, d->origins, pts, &slot_of);
    // The composite transform maps world to clip coordinates for the renderer's aspect ratio; it
    // is copied row by row to match mat4's row-major layout.
    vtkMatrix4x4* m = d->camera()->GetCompositeProjectionTransformMatrix(d->renderer->GetTiledAspectRatio(), -1, 1);
    qiv::mat4 world_to_clip;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) world_to_clip[static_cast<size_t>(4 * r + c)] = m->GetElement(r, c);
    const int* vp = d->renderer->GetSize();
    const int* origin = d->renderer->GetOrigin();
    // The position is made relative to the renderer's viewport origin, as pick_point measures
    // within a view of vp[0] x vp[1].
    const qiv::pick_hit hit = qiv::pick_point(pts, world_to_clip, vp[0], vp[1], px - origin[0], py - origin[1]);
    if (hit.index < 0) return false;

    // hit.index counts drawn points only; slot_of turns it into the index shared by cloud and
    // origins.
    const size_t slot = slot_of[static_cast<size_t>(hit.index)];
    const qiv::point_origin& o = d->origins[slot];
    pick_ref p;
    p.echo = o.echo;
    p.row = o.row;
    p.col = o.col;
    const auto& q = cloud->points[slot];
    p.xyz = {q.x, q.y, q.z};
    p.intensity = o.has_intensity ? static_cast<long>(o.intensity) : -1;
    // With one end already set in ruler mode this becomes the second end. With two ends, or in
    // point mode, a click starts over with one pick.
    if (d->mode == pick_mode::ruler && d->picks.size() == 1)
        d->picks.push_back(p);  // the ruler's second end
    else
        d->picks.assign(1, p);  // a new read-out, or a new ruler's first end
    show_picks();
    render_now();
    return true;
}

void viewer_pointcloud::clear_picks() {
    d->picks.clear();
    show_picks();
    render_now();
}

QString viewer_pointcloud::pick_readout() const { return QString::fromStdString(d->overlay->label_text()); }
int viewer_pointcloud::marked_points() const { return static_cast<int>(d->overlay->marked_points()); }
bool viewer_pointcloud::ruler_shown() const { return d->overlay->ruler_shown(); }

// Follows the picked cells into the new frame: their points move with the
// scene and the read-out shows the cell's new values.
void viewer_pointcloud::refresh_picks() {
    // Each echo layer of the origins is searched at row * cols + col, stepping by one frame of
    // cells. With 64 x 1024 cells, for example, row 2 col 10 is looked for at slots 2058, 67594
    // and so on. The first slot with the pick's echo and cell ends the search; if that point is
    // not drawn, or no slot matches, the pick is marked absent.
    if (d->picks.empty()) return;
    const size_t P = static_cast<size_t>(d->rows) * static_cast<size_t>(d->cols);
    for (pick_ref& p : d->picks) {
        p.present = false;
        for (size_t slot = static_cast<size_t>(p.row) * d->cols + p.col; P > 0 && slot < d->origins.size(); slot += P) {
            const qiv::point_origin& o = d->origins[slot];
            if (o.echo != p.echo || o.row != p.row || o.col != p.col) continue;
            if (!o.drawn) break;
            const auto& q = cloud->points[slot];
            p.xyz = {q.x, q.y, q.z};
            p.intensity = o.has_intensity ? static_cast<long>(o.intensity) : -1;
            p.present = true;
            break;
        }
    }
    show_picks();
}

void viewer_pointcloud::show_picks() {
    std::vector<qiv::vec3> marks;
    for (const pick_ref& p : d->picks) marks.push_back(p.xyz);
    // With no picks the marks are cleared and no read-out is drawn.
    if (d->picks.empty()) {
        d->overlay->clear_marks();
        return;
    }
    auto readout = [](const pick_ref& p) {
        qiv::picked_point pp;
        pp.xyz = p.xyz;
        pp.echo = p.echo;
        pp.row = p.row;
        pp.col = p.col;
        pp.intensity = p.intensity;
        std::string text = qiv::pick_text(pp);
        if (!p.present) text += "\n(no return in this frame)";
        return text;
    };
    // Two picks draw the ruler, labelled at the midpoint of its ends; a single pick draws its
    // read-out beside the point, with a note when the cell had no return.
    if (d->picks.size() == 2) {
        const qiv::vec3& a = d->picks[0].xyz;
        const qiv::vec3& b = d->picks[1].xyz;
        const qiv::vec3 mid{(a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2};
        d->overlay->show_marks(marks, true, mid, qiv::ruler_text(qiv::measure(a, b)));
    } else {
        d->overlay->show_marks(marks, false, d->picks[0].xyz, readout(d->picks[0]));
    }
}

bool viewer_pointcloud::eventFilter(QObject* watched, QEvent* event) {
    // Only the view's events are examined. Apart from Esc with picks, none is consumed, so the
    // interactor still rotates and zooms on the same presses and drags.
    if (watched != ui->qvtkWidget) return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        const auto* me = static_cast<QMouseEvent*>(event);
        if (me->button() == Qt::LeftButton) {
            d->pressed = true;
            d->dragged = false;
            d->shift = (me->modifiers() & Qt::ShiftModifier) != 0;
            d->press_pos = me->pos();
        }
        break;
    }
    case QEvent::MouseMove: {
        const auto* me = static_cast<QMouseEvent*>(event);
        // A move of more than 4 pixels (Manhattan) from the press makes the press a drag, and its
        // release then picks nothing.
        if (d->pressed && (me->pos() - d->press_pos).manhattanLength() > 4) d->dragged = true;
        break;
    }
    case QEvent::MouseButtonRelease: {
        const auto* me = static_cast<QMouseEvent*>(event);
        if (me->button() == Qt::LeftButton && d->pressed) {
            d->pressed = false;
            // A click picks in point and ruler mode, and in orbit mode only when Shift was held at
            // the press.
            if (!d->dragged && (d->shift || d->mode != pick_mode::orbit)) pick_at(me->pos());
        }
        break;
    }
    case QEvent::KeyPress:
        // Esc is consumed only when there are picks to clear; otherwise it goes on to the view.
        if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape && !d->picks.empty()) {
            clear_picks();
            return true;
        }
        break;
    default: break;
    }
    return QWidget::eventFilter(watched, event);
}

// ---- camera ------------------------------------------------------------------------

// Frames the drawn points (live and loaded cloud) looking along `direction`
// (the current view direction when null); false when there is none.
bool viewer_pointcloud::frame_content(const std::array<double, 3>* direction) {
    std::vector<qiv::point3> pts;
    drawn_points(*cloud, d->origins, pts, nullptr);
    for (const auto& p : load_cloud->points)
        if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) pts.push_back({p.x, p.y, p.z});
    if (pts.empty()) return false;
    vtkCamera* cam = d->camera();
    qiv::camera_pose current = pose_of(cam);
    // With a direction, the camera is put one direction length behind the current focal point, and
    // fit_camera keeps that direction. For example, (0, 0, -1) places it at focal + (0, 0, 1),
    // looking straight down.
    if (direction)
        for (int k = 0; k < 3; ++k) current.position[k] = current.focal[k] - (*direction)[k];
    qiv::camera_pose fitted;
    if (!qiv::fit_camera(pts, current, cam->GetViewAngle(), d->renderer->GetTiledAspectRatio(),
                         cam->GetParallelProjection() != 0, fitted))
        return false;
    apply_pose(cam, fitted);
    // Recomputes the near and far planes for the new pose, so the fitted points are not clipped.
    d->renderer->ResetCameraClippingRange();
    return true;
}

void viewer_pointcloud::fit_view() {
    if (!frame_content(nullptr)) {
        vtkCamera* cam = d->camera();
        // With no points, the grid's bounding box is framed when the grid is shown; with no grid
        // either, the camera goes back to the start view.
        const double* b = d->grid.empty() ? nullptr : d->grid.actor()->GetBounds();
        if (b && d->grid_view) {
            std::vector<qiv::point3> corners;
            for (int i = 0; i < 8; ++i)
                corners.push_back({float(b[i & 1]), float(b[2 + ((i >> 1) & 1)]), float(b[4 + ((i >> 2) & 1)])});
            qiv::camera_pose fitted;
            qiv::fit_camera(corners, pose_of(cam), cam->GetViewAngle(), d->renderer->GetTiledAspectRatio(),
                            cam->GetParallelProjection() != 0, fitted);
            apply_pose(cam, fitted);
        } else {
            cam->SetPosition(-1, 0, 0);
            cam->SetFocalPoint(0, 0, 0);
            cam->SetViewUp(0, 0, 1);
        }
        d->renderer->ResetCameraClippingRange();
    }
    render_now();
}

// ---- grid and camera presets -------------------------------------------------

void viewer_pointcloud::get_main_grid_setting(std::vector<double>& setting, bool enable) {
    // setting is read as grid step, maximum distance and label font size when it has at least
    // three entries.
    if (setting.size() >= 3) {
        grid_size = setting[0];
        grid_max_distance = setting[1];
        grid_font_size = setting[2];
    }
    if (enable) {
        // Old shapes are erased before new ones are planned, so the shape lists never hold the
        // same grid twice.
        if (!grid_ids_cartesian.empty()) eraseGrid(viewer.get(), grid_ids_cartesian);
        setGrid_cartesian(viewer.get());
        if (!grid_ids_polar.empty()) eraseGrid(viewer.get(), grid_ids_polar);
        setGrid_polar(viewer.get());
    } else {
        eraseGrid(viewer.get(), grid_ids_cartesian);
        eraseGrid(viewer.get(), grid_ids_polar);
    }
    render_now();
}

// The grid is one actor (shape id "grid"): every line and label of the
// shapes that grid_ids_cartesian and grid_ids_polar name.
void viewer_pointcloud::rebuild_grid(pcl::visualization::PCLVisualizer* view) {
    // The single actor is rebuilt from the cartesian shapes followed by the polar ones.
    std::vector<qiv::grid_shape> all = d->cart_shapes;
    all.insert(all.end(), d->polar_shapes.begin(), d->polar_shapes.end());
    d->grid.rebuild(all, d->label_step, d->label_extent, d->label_font);
    auto remove_from = [&](pcl::visualization::PCLVisualizer* v) {
        if (!v) return;
        first_renderer(v)->RemoveActor(d->grid.actor());
        v->getShapeActorMap()->erase(kGridId);
    };
    // An empty grid is removed from the visualizer that showed it, and grid_view becomes null.
    if (d->grid.empty()) {
        remove_from(d->grid_view);
        d->grid_view = nullptr;
        return;
    }
    // The actor is shown in one visualizer at a time; when the target changes it moves there and
    // is registered under "grid".
    if (d->grid_view != view) {
        remove_from(d->grid_view);
        first_renderer(view)->AddActor(d->grid.actor());
        (*view->getShapeActorMap())[kGridId] = d->grid.actor();
        d->grid_view = view;
    }
}

void viewer_pointcloud::setGrid_cartesian(pcl::visualization::PCLVisualizer* view) {
    if (!view) return;
    // The labels are sized to the step between them, which a dense grid widens.
    d->label_step = static_cast<double>(qiv::drawable_spacing(static_cast<long long>(grid_size),
                                                              static_cast<long long>(grid_max_distance)));
    const auto shapes = qiv::plan_cartesian_grid(grid_size, grid_max_distance);
    d->label_extent = grid_max_distance;
    d->label_font = grid_font_size;
    // Shape ids and shapes are appended to what is already there; get_main_grid_setting erases the
    // old ones first.
    for (const auto& s : shapes) grid_ids_cartesian.push_back(s.id);
    d->cart_shapes.insert(d->cart_shapes.end(), shapes.begin(), shapes.end());
    rebuild_grid(view);
}

void viewer_pointcloud::setGrid_polar(pcl::visualization::PCLVisualizer* view) {
    if (!view) return;
    // The polar grid also depends on horizontal_fov.
    const auto shapes = qiv::plan_polar_grid(grid_size, grid_max_distance, horizontal_fov);
    for (const auto& s : shapes) grid_ids_polar.push_back(s.id);
    d->polar_shapes.insert(d->polar_shapes.end(), shapes.begin(), shapes.end());
    rebuild_grid(view);
}

void viewer_pointcloud::eraseGrid(pcl::visualization::PCLVisualizer* view,
                                  std::vector<std::string>& temp_grid_id) {
    // Removes every shape whose id is listed, from both lists, then empties the list. With a null
    // view the shown actor is not rebuilt.
    if (!temp_grid_id.empty()) {
        const std::unordered_set<std::string> gone(temp_grid_id.begin(), temp_grid_id.end());
        auto named = [&](const qiv::grid_shape& s) { return gone.count(s.id) != 0; };
        d->cart_shapes.erase(std::remove_if(d->cart_shapes.begin(), d->cart_shapes.end(), named), d->cart_shapes.end());
        d->polar_shapes.erase(std::remove_if(d->polar_shapes.begin(), d->polar_shapes.end(), named),
                              d->polar_shapes.end());
        temp_grid_id.clear();
        if (view) rebuild_grid(view);
    }
}

// Both counts are 0 while the grid is shown nowhere.
long viewer_pointcloud::grid_line_count() const { return d->grid_view ? d->grid.line_count() : 0; }
long viewer_pointcloud::grid_label_count() const { return d->grid_view ? d->grid.label_count() : 0; }

void viewer_pointcloud::setAxisView() {
    pcl::visualization::Camera camera;
    viewer->getCameraParameters(camera);
    // The preset keeps the camera's distance from the origin: a camera at (3, 4, 0) gives h = 5,
    // and the top view then puts it at (0, 0, 5).
    const double h = std::sqrt(camera.pos[0] * camera.pos[0] + camera.pos[1] * camera.pos[1] +
                               camera.pos[2] * camera.pos[2]);
    auto place = [&](double px, double py, double pz, double ux, double uy, double uz) {
        camera.pos[0] = px;
        camera.pos[1] = py;
        camera.pos[2] = pz;
        camera.view[0] = ux;
        camera.view[1] = uy;
        camera.view[2] = uz;
        camera.focal[0] = 0.0;
        camera.focal[1] = 0.0;
    };
    std::array<double, 3> looking{0, 0, 0};  // the preset's view direction
    // Only one request is handled per call, checked in the order xy, yz, zx; the others stay set.
    if (xy_axis_request) {
        xy_axis_request = false;
        place(0, 0, h, 1, 0, 0);
        looking = {0, 0, -1};
    } else if (yz_axis_request) {
        yz_axis_request = false;
        place(-h, 0, 0, 0, 0, 1);
        looking = {1, 0, 0};
    } else if (zx_axis_request) {
        zx_axis_request = false;
        place(0, -h, 0, 0, 0, 1);
        looking = {0, 1, 0};
    }
    viewer->setCameraParameters(camera);
    // An axis view looks at the whole cloud from its side (with nothing drawn
    // yet, the camera stays where the preset put it).
    if (looking != std::array<double, 3>{0, 0, 0}) frame_content(&looking);
}

// ---- files ---------------------------------------------------------------------

bool viewer_pointcloud::write_pcd(const QString& path) {
    std::string error;
    const bool ok = write_replacing(
        local8(path),
        [this](const std::string& p) {
            pcl::PCDWriter writer;
            // ASCII output with 8 digits of precision; writeASCII returns 0 on success.
            return writer.writeASCII<pcl::PointXYZRGB>(p, *cloud, 8) == 0;
        },
        &error);
    if (!ok) std::cout << "pcd write: " << error << std::endl;
    return ok;
}

void viewer_pointcloud::get_viewer_playmode_capture(QString dir) {
    if (dir.isNull()) return;
    const QString pcd = dir + QStringLiteral(".pcd");
    const QString png = dir + QStringLiteral("_pointcloud.png");
    // With an empty cloud nothing is written, and the warning names both files.
    if (cloud->empty()) {
        if (show_warning)
            show_warning(tr("Warning"),
                         tr("There is no point cloud to capture (no frame shown yet, or no echo enabled).\n"
                            "Not written:\n%1\n%2")
                             .arg(pcd, png));
        return;
    }
    QStringList missing;
    if (!write_pcd(pcd)) missing << pcd;
    // Renders first so the screenshot shows the current state of the view.
    render_now();
    const bool shot = write_replacing(
        local8(png),
        [this](const std::string& p) {
            viewer->saveScreenshot(p);
            // The screenshot counts as written only if the file it left has at least one byte.
            return QFileInfo(QString::fromLocal8Bit(p.c_str())).size() > 0;
        },
        nullptr);
    if (!shot) missing << png;
    QStringList written;
    // Files not listed as missing are logged as written; the warning lists the rest.
    for (const QString& f : {pcd, png})
        if (!missing.contains(f)) written << f;
    if (!written.isEmpty()) emit send_viewer_log(capture_log_line(written));
    if (!missing.isEmpty() && show_warning)
        show_warning(tr("Warning"), tr("Not written:\n%1").arg(missing.join('\n')));
}

void viewer_pointcloud::get_menu_save_pcd(QString dir) {
    // A null path or an empty cloud writes nothing, and no warning is shown.
    if (dir.isNull() || cloud->empty()) return;
    if (!write_pcd(dir) && show_warning) show_warning(tr("Warning"), tr("Not written:\n%1").arg(dir));
}

void viewer_pointcloud::get_menu_load_pcd(QString dir) {
    if (dir.isNull()) return;
    auto loaded = std::make_shared<cloud_type>();
    std::string why;
    // A failed read keeps the previously loaded cloud and is reported on standard output and in a
    // box.
    if (!qiv::read_pcd(local8(dir), *loaded, &why)) {
        std::cout << "Can't open pcd file " << local8(dir) << ": " << why << std::endl;
        if (show_critical) show_critical(tr("Warning"), tr("Can't open pcd file."));
        return;
    }
    // Every loaded point is painted red, whatever colour the file held.
    for (auto& p : loaded->points) {
        p.r = 255;
        p.g = 0;
        p.b = 0;
    }
    // The new cloud replaces the earlier one under the id "cloud2"; frame_content then frames it
    // with the live points.
    load_cloud = loaded;
    show_cloud(*viewer, load_cloud, "cloud2");
    // Show it now rather than with the next frame: a paused view would
    // otherwise not change.
    render_now();
}
