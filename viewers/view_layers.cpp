/*
 * Implements the three rendering layers of the 3-D view, each keeping its VTK objects in a private
 * data struct that lives as long as the layer. cloud_layer keeps one set of point, colour and
 * vertex arrays and rewrites them in place on each update, so the mapper and actor wired once in
 * its constructor draw each new frame. grid_layer builds fresh geometry on each rebuild and swaps
 * it into its one polydata, turning each text label into flat glyph polygons on the ground.
 * overlay_layer adds its actors to the renderer given at construction and afterwards only changes
 * their contents and visibility. Its legend keeps the last spec, and shown_legend and
 * legend_colour read the bar's own lookup table back.
 */
#include "view_layers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <vtkActor.h>
#include <vtkAxesActor.h>
#include <vtkCaptionActor2D.h>
#include <vtkCellArray.h>
#include <vtkCellData.h>
#include <vtkCoordinate.h>
#include <vtkDoubleArray.h>
#include <vtkFloatArray.h>
#include <vtkIdTypeArray.h>
#include <vtkLODActor.h>
#include <vtkLookupTable.h>
#include <vtkNew.h>
#include <vtkOrientationMarkerWidget.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty2D.h>
#include <vtkProperty.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>
#include <vtkScalarBarActor.h>
#include <vtkSmartPointer.h>
#include <vtkTextActor.h>
#include <vtkTextProperty.h>
#include <vtkUnsignedCharArray.h>
#include <vtkVariant.h>
#include <vtkVectorText.h>

namespace qiv {

// ---- cloud -------------------------------------------------------------------------

struct cloud_layer::data {
    vtkNew<vtkPolyData> poly;
    vtkNew<vtkPoints> points;
    vtkNew<vtkUnsignedCharArray> colours;
    vtkNew<vtkCellArray> verts;
    vtkNew<vtkIdTypeArray> offsets;
    vtkNew<vtkIdTypeArray> connectivity;
    vtkNew<vtkPolyDataMapper> mapper;
    vtkSmartPointer<vtkLODActor> actor = vtkSmartPointer<vtkLODActor>::New();
};

cloud_layer::cloud_layer() : d_(new data) {
    // update casts the point data to vtkFloatArray and writes through its raw pointer, which holds
    // only because the type is set to float here.
    d_->points->SetDataTypeToFloat();
    d_->colours->SetNumberOfComponents(3);
    d_->colours->SetName("rgb");
    // The offsets array holds one more value than there are vertices; with none yet it is the
    // single 0, the same state update keeps for drawn == 0.
    d_->offsets->InsertNextValue(0);
    d_->verts->SetData(d_->offsets, d_->connectivity);
    d_->poly->SetPoints(d_->points);
    d_->poly->SetVerts(d_->verts);
    d_->poly->GetPointData()->SetScalars(d_->colours);
    d_->mapper->SetInputData(d_->poly);
    // The unsigned char rgb tuples are used as colours as they are, not mapped through a lookup
    // table.
    d_->mapper->SetColorModeToDirectScalars();
    d_->mapper->SetScalarModeToUsePointData();
    d_->mapper->ScalarVisibilityOn();
    d_->actor->SetMapper(d_->mapper);
    // While the user turns the view, a tenth of the points is drawn when the
    // full cloud would not keep up (the visualizer's own clouds do the same).
    d_->actor->SetNumberOfCloudPoints(2000);
    d_->actor->GetProperty()->SetInterpolationToFlat();
    d_->actor->GetProperty()->LightingOff();
}

cloud_layer::~cloud_layer() = default;

vtkLODActor* cloud_layer::actor() const { return d_->actor; }

// Connectivity holds one point id per drawn slot, so its length is the drawn count.
long cloud_layer::vertex_count() const { return static_cast<long>(d_->connectivity->GetNumberOfValues()); }

void cloud_layer::update(const pcl::PointCloud<pcl::PointXYZRGB>& cloud, const std::vector<point_origin>& origins) {
    const vtkIdType n = static_cast<vtkIdType>(cloud.size());
    d_->points->SetNumberOfPoints(n);  // keeps its memory when the size does not grow
    d_->colours->SetNumberOfTuples(n);
    // Raw pointers are taken only after resizing, since a resize may move the buffers.
    float* xyz = static_cast<vtkFloatArray*>(d_->points->GetData())->GetPointer(0);
    unsigned char* rgb = d_->colours->GetPointer(0);
    // Sized to the full cloud first as an upper bound, then trimmed to the drawn count once the
    // loop has run.
    d_->connectivity->SetNumberOfValues(n);
    vtkIdType* conn = d_->connectivity->GetPointer(0);
    vtkIdType drawn = 0;
    // Without a matching origins list, a slot counts as drawn when it is not exactly at (0,0,0);
    // e.g. an empty origins vector with three points, one of them at the origin, gives two
    // vertices.
    const bool know = origins.size() == cloud.size();
    for (vtkIdType i = 0; i < n; ++i) {
        const pcl::PointXYZRGB& p = cloud.points[static_cast<size_t>(i)];
        xyz[3 * i] = p.x;
        xyz[3 * i + 1] = p.y;
        xyz[3 * i + 2] = p.z;
        rgb[3 * i] = p.r;
        rgb[3 * i + 1] = p.g;
        rgb[3 * i + 2] = p.b;
        // Ids are compacted to the front; drawn never passes i, so the loop never writes ahead of
        // itself.
        if (know ? origins[static_cast<size_t>(i)].drawn : (p.x != 0.f || p.y != 0.f || p.z != 0.f)) conn[drawn++] = i;
    }
    d_->connectivity->SetNumberOfValues(drawn);
    // Each vertex cell has exactly one point, so offsets are just 0, 1, ..., drawn (drawn 3 gives
    // 0,1,2,3); they depend only on the count and are rewritten only when it changes.
    if (d_->offsets->GetNumberOfValues() != drawn + 1) {
        d_->offsets->SetNumberOfValues(drawn + 1);
        vtkIdType* off = d_->offsets->GetPointer(0);
        for (vtkIdType k = 0; k <= drawn; ++k) off[k] = k;
    }
    // The cell array is given its arrays again after their sizes changed, and every object is
    // marked modified so the mapper reads the new data on the next render.
    d_->verts->SetData(d_->offsets, d_->connectivity);
    d_->points->Modified();
    d_->colours->Modified();
    d_->verts->Modified();
    d_->poly->Modified();
}

// ---- grid --------------------------------------------------------------------------

struct grid_layer::data {
    vtkNew<vtkPolyData> poly;
    vtkNew<vtkPolyDataMapper> mapper;
    vtkNew<vtkActor> actor;
    vtkNew<vtkVectorText> text;
    // Counts from the last rebuild, read by line_count, label_count and empty.
    long lines = 0, labels = 0;
};

grid_layer::grid_layer() : d_(new data) {
    d_->mapper->SetInputData(d_->poly);
    d_->mapper->SetColorModeToDirectScalars();
    d_->mapper->SetScalarModeToUsePointData();
    d_->mapper->ScalarVisibilityOn();
    d_->actor->SetMapper(d_->mapper);
    d_->actor->GetProperty()->LightingOff();
    d_->actor->GetProperty()->SetLineWidth(1.f);
    // The grid is never returned by picking.
    d_->actor->PickableOff();
}

grid_layer::~grid_layer() = default;

vtkActor* grid_layer::actor() const { return d_->actor; }
long grid_layer::line_count() const { return d_->lines; }
long grid_layer::label_count() const { return d_->labels; }
bool grid_layer::empty() const { return d_->lines == 0 && d_->labels == 0; }

// New points, colours and cells are built on each call and swapped in at the end, rather than
// edited in place.
void grid_layer::rebuild(const std::vector<grid_shape>& shapes, double label_step, double extent, double font_scale) {
    // Colours go with the points (every line and glyph has points of its
    // own): per-point colours cost the rasteriser nothing per fragment.
    vtkNew<vtkPoints> points;
    points->SetDataTypeToFloat();
    vtkNew<vtkUnsignedCharArray> colours;
    colours->SetNumberOfComponents(3);
    colours->SetName("rgb");
    vtkNew<vtkCellArray> lines;
    vtkNew<vtkCellArray> polys;
    const unsigned char grey[3] = {128, 128, 128};
    const unsigned char white[3] = {255, 255, 255};
    long n_lines = 0, n_labels = 0;
    for (const grid_shape& s : shapes) {
        if (s.kind == grid_shape::line) {
            // Each line gets two points of its own; points are not shared between shapes, so there
            // is always one colour tuple per point.
            const vtkIdType ids[2] = {points->InsertNextPoint(s.a[0], s.a[1], s.a[2]),
                                      points->InsertNextPoint(s.b[0], s.b[1], s.b[2])};
            colours->InsertNextTypedTuple(grey);
            colours->InsertNextTypedTuple(grey);
            lines->InsertNextCell(2, ids);
            ++n_lines;
            continue;
        }
        const label_placement at = place_grid_label(s, label_step, extent, font_scale);
        // A placement without a positive height drops the label, and it is not counted.
        if (at.height <= 0.0) continue;
        // One vtkVectorText is reused for every label; its output is read fully before the next
        // SetText.
        d_->text->SetText(s.id.c_str());
        d_->text->Update();
        vtkPolyData* glyphs = d_->text->GetOutput();
        double b[6];
        glyphs->GetBounds(b);  // glyph units: x along the text, y up
        const double glyph_height = b[3] - b[2];
        // Written as a negation so a NaN height is skipped as well as zero.
        if (!(glyph_height > 0.0)) continue;
        // Scales glyph units so the text box is at.height tall; a glyph height of 1.0 with
        // at.height 0.5 gives k = 0.5.
        const double k = at.height / glyph_height;
        // Lift the text a little off the ground plane, clear of the lines.
        const double lift = 0.02 * at.height + 0.01;
        // Index of the label's first point, added to every glyph cell id below.
        const vtkIdType first = points->GetNumberOfPoints();
        for (vtkIdType i = 0; i < glyphs->GetNumberOfPoints(); ++i) {
            double g[3];
            glyphs->GetPoint(i, g);
            const double u = (g[0] - b[1]) * k;  // <= 0: left of the text's right end
            const double v = (g[1] - b[2]) * k;
            // Only the x and y parts of along and up are used, so the text lies flat in the
            // horizontal plane at the height of at.end plus the lift.
            points->InsertNextPoint(at.end[0] + u * at.along[0] + v * at.up[0],
                                    at.end[1] + u * at.along[1] + v * at.up[1], at.end[2] + lift);
            colours->InsertNextTypedTuple(white);
        }
        vtkCellArray* cells = glyphs->GetPolys();
        vtkIdType npts = 0;
        const vtkIdType* pts = nullptr;
        std::vector<vtkIdType> ids;
        // Glyph polygons are copied with their point ids shifted by first, so they refer to the
        // points just appended.
        for (cells->InitTraversal(); cells->GetNextCell(npts, pts);) {
            ids.assign(pts, pts + npts);
            for (auto& id : ids) id += first;
            polys->InsertNextCell(npts, ids.data());
        }
        ++n_labels;
    }
    // Initialize drops the previous arrays and cells before the new ones are set.
    d_->poly->Initialize();
    d_->poly->SetPoints(points);
    d_->poly->SetLines(lines);
    d_->poly->SetPolys(polys);
    d_->poly->GetPointData()->SetScalars(colours);
    d_->poly->Modified();
    d_->lines = n_lines;
    d_->labels = n_labels;
}

// ---- overlays ------------------------------------------------------------------------

struct overlay_layer::data {
    // Not owned; given to the axes marker widget when it is attached.
    vtkRenderer* renderer = nullptr;
    vtkNew<vtkPolyData> marks;
    vtkNew<vtkActor> marks_actor;
    vtkNew<vtkPolyData> ruler;
    vtkNew<vtkActor> ruler_actor;
    vtkNew<vtkTextActor> label;
    vtkNew<vtkCoordinate> label_anchor;
    vtkNew<vtkScalarBarActor> bar;
    vtkNew<vtkLookupTable> lut;
    vtkNew<vtkDoubleArray> labels;  // where the bar's numbers go
    // The last spec passed to show_legend: compared there to skip unchanged calls, and used by
    // shown_legend to know the flip and the flat case.
    legend_spec legend;
    vtkNew<vtkAxesActor> axes;
    vtkNew<vtkOrientationMarkerWidget> axes_widget;
    // Set once attach_axes_marker has enabled the widget; guards a second attach and tells the
    // destructor to disable it.
    bool axes_on = false;
};

overlay_layer::overlay_layer(vtkRenderer* renderer) : d_(new data) {
    d_->renderer = renderer;

    // A local mapper: the actor keeps its own reference through SetMapper, so it outlives this
    // scope.
    vtkNew<vtkPolyDataMapper> mm;
    mm->SetInputData(d_->marks);
    d_->marks_actor->SetMapper(mm);
    d_->marks_actor->GetProperty()->SetColor(1.0, 0.25, 0.9);
    d_->marks_actor->GetProperty()->SetPointSize(11.f);
    d_->marks_actor->GetProperty()->RenderPointsAsSpheresOn();
    d_->marks_actor->PickableOff();
    // Every overlay actor starts hidden; show_marks and show_legend turn them on.
    d_->marks_actor->VisibilityOff();
    renderer->AddActor(d_->marks_actor);

    vtkNew<vtkPolyDataMapper> rm;
    rm->SetInputData(d_->ruler);
    d_->ruler_actor->SetMapper(rm);
    d_->ruler_actor->GetProperty()->SetColor(1.0, 0.85, 0.2);
    d_->ruler_actor->GetProperty()->SetLineWidth(2.f);
    d_->ruler_actor->GetProperty()->LightingOff();
    d_->ruler_actor->PickableOff();
    d_->ruler_actor->VisibilityOff();
    renderer->AddActor(d_->ruler_actor);

    vtkTextProperty* tp = d_->label->GetTextProperty();
    tp->SetFontFamilyToArial();
    tp->SetFontSize(13);
    tp->SetColor(1.0, 1.0, 1.0);
    tp->SetBackgroundColor(0.08, 0.08, 0.1);
    tp->SetBackgroundOpacity(0.8);
    tp->SetFrame(1);
    tp->SetFrameColor(1.0, 0.25, 0.9);
    tp->SetFrameWidth(1);
    // The label's pixel position is measured from the anchor's world point, so moving the anchor
    // in show_marks moves the label with the scene.
    d_->label_anchor->SetCoordinateSystemToWorld();
    d_->label->GetPositionCoordinate()->SetCoordinateSystemToViewport();
    d_->label->GetPositionCoordinate()->SetReferenceCoordinate(d_->label_anchor);
    d_->label->GetPositionCoordinate()->SetValue(12, 10);  // pixels right of and above the point
    d_->label->PickableOff();
    d_->label->VisibilityOff();
    renderer->AddActor2D(d_->label);

    // 256 entries, one for each colour in legend_spec::colours.
    d_->lut->SetNumberOfTableValues(256);
    d_->bar->SetLookupTable(d_->lut);
    d_->bar->SetOrientationToVertical();
    d_->bar->GetPositionCoordinate()->SetCoordinateSystemToNormalizedViewport();
    // Lower-left corner at 89% across and 12% up the view; 10% wide and 60% high, but never wider
    // than 110 px.
    d_->bar->GetPositionCoordinate()->SetValue(0.89, 0.12);
    d_->bar->SetWidth(0.1);
    d_->bar->SetHeight(0.6);
    d_->bar->SetMaximumWidthInPixels(110);
    d_->bar->SetBarRatio(0.3);
    d_->bar->SetNumberOfLabels(5);
    d_->bar->UnconstrainedFontSizeOn();
    d_->bar->SetTextPositionToPrecedeScalarBar();  // numbers left of the bar, inside the view
    for (vtkTextProperty* p : {d_->bar->GetTitleTextProperty(), d_->bar->GetLabelTextProperty(),
                               d_->bar->GetAnnotationTextProperty()}) {
        p->SetFontFamilyToArial();
        p->SetColor(1.0, 1.0, 1.0);
        p->SetFontSize(12);
        p->BoldOff();
        p->ItalicOff();
        p->ShadowOff();
    }
    d_->bar->GetTitleTextProperty()->BoldOn();
    // A dark plate under the bar and its numbers, readable over any points.
    d_->bar->DrawBackgroundOn();
    d_->bar->GetBackgroundProperty()->SetColor(0.06, 0.07, 0.09);
    d_->bar->GetBackgroundProperty()->SetOpacity(0.75);
    d_->bar->PickableOff();
    d_->bar->VisibilityOff();
    renderer->AddActor2D(d_->bar);
}

overlay_layer::~overlay_layer() {
    // Only a widget this layer enabled is disabled.
    if (d_->axes_on) d_->axes_widget->SetEnabled(0);
}

void overlay_layer::attach_axes_marker(vtkRenderWindowInteractor* interactor) {
    // A null interactor or a marker already attached leaves everything unchanged.
    if (!interactor || d_->axes_on) return;
    d_->axes->SetTotalLength(1.0, 1.0, 1.0);
    d_->axes->SetShaftTypeToLine();
    for (vtkCaptionActor2D* c :
         {d_->axes->GetXAxisCaptionActor2D(), d_->axes->GetYAxisCaptionActor2D(), d_->axes->GetZAxisCaptionActor2D()}) {
        c->GetCaptionTextProperty()->SetFontSize(12);
        c->GetCaptionTextProperty()->ShadowOff();
        c->GetCaptionTextProperty()->ItalicOff();
    }
    d_->axes_widget->SetOrientationMarker(d_->axes);
    d_->axes_widget->SetInteractor(interactor);
    d_->axes_widget->SetCurrentRenderer(d_->renderer);
    // The marker takes the bottom-left 16% by 26% of the window.
    d_->axes_widget->SetViewport(0.0, 0.0, 0.16, 0.26);
    d_->axes_widget->SetEnabled(1);
    // The marker cannot be dragged or resized by the user.
    d_->axes_widget->InteractiveOff();
    d_->axes_on = true;
}

// True only after a successful attach and while the widget stays enabled.
bool overlay_layer::axes_marker_shown() const { return d_->axes_on && d_->axes_widget->GetEnabled() != 0; }

void overlay_layer::show_marks(const std::vector<vec3>& points, bool ruler, const vec3& label_at,
                               const std::string& label) {
    // Fresh points each call; the ruler below reuses the same points, so its line joins exactly
    // the marked ones.
    vtkNew<vtkPoints> pts;
    vtkNew<vtkCellArray> verts;
    for (const vec3& p : points) {
        const vtkIdType id = pts->InsertNextPoint(p[0], p[1], p[2]);
        // One vertex cell per point so each is drawn as a sphere.
        verts->InsertNextCell(1, &id);
    }
    d_->marks->Initialize();
    d_->marks->SetPoints(pts);
    d_->marks->SetVerts(verts);
    d_->marks->Modified();
    d_->marks_actor->SetVisibility(points.empty() ? 0 : 1);

    // A line only for exactly two points: with one or three points no ruler is drawn even when
    // asked for.
    const bool line = ruler && points.size() == 2;
    if (line) {
        vtkNew<vtkCellArray> seg;
        // Ids 0 and 1 are the two marked points in pts.
        const vtkIdType ids[2] = {0, 1};
        seg->InsertNextCell(2, ids);
        d_->ruler->Initialize();
        d_->ruler->SetPoints(pts);
        d_->ruler->SetLines(seg);
        d_->ruler->Modified();
    }
    // Without a ruler the old ruler geometry stays in its polydata but is hidden.
    d_->ruler_actor->SetVisibility(line ? 1 : 0);

    d_->label->SetInput(label.c_str());
    d_->label_anchor->SetValue(label_at[0], label_at[1], label_at[2]);
    // The frame takes the ruler's yellow when a ruler is drawn and the marks' magenta otherwise.
    d_->label->GetTextProperty()->SetFrameColor(line ? 1.0 : 1.0, line ? 0.85 : 0.25, line ? 0.2 : 0.9);
    // The text and anchor are still set when the label is empty; only visibility hides it.
    d_->label->SetVisibility(label.empty() ? 0 : 1);
}

// Clears by showing nothing: empty points, no ruler, empty label.
void overlay_layer::clear_marks() { show_marks({}, false, {0, 0, 0}, std::string()); }

std::string overlay_layer::label_text() const {
    // Hidden or without input reads as the empty string.
    if (!d_->label->GetVisibility() || !d_->label->GetInput()) return std::string();
    return d_->label->GetInput();
}

bool overlay_layer::ruler_shown() const { return d_->ruler_actor->GetVisibility() != 0; }

long overlay_layer::marked_points() const {
    // Hidden marks count as zero even though their points stay in the data.
    return d_->marks_actor->GetVisibility() ? static_cast<long>(d_->marks->GetNumberOfPoints()) : 0;
}

void overlay_layer::show_legend(const legend_spec& spec) {
    const legend_spec& old = d_->legend;
    // Rebuilding the bar re-renders its texts: only when something changed.
    if (spec.visible == old.visible &&
        (!spec.visible || (spec.title == old.title && spec.lo == old.lo && spec.hi == old.hi &&
                           spec.format == old.format && spec.colours == old.colours)))
        return;
    // Stored even when hiding, so a later show of the same spec differs in visible and rebuilds
    // the bar.
    d_->legend = spec;
    d_->bar->SetVisibility(spec.visible ? 1 : 0);
    if (!spec.visible) return;
    // A range given upside down (manual minimum above maximum) is shown the
    // right way up with the colours turned over.
    const bool flip = spec.hi < spec.lo;
    // With lo 10 and hi 0 the range is flipped, so table entry 0 takes colours[255] and the bottom
    // of the bar shows the colour of 0.
    for (int i = 0; i < 256; ++i) {
        const auto& c = spec.colours[static_cast<size_t>(flip ? 255 - i : i)];
        d_->lut->SetTableValue(i, c[0] / 255.0, c[1] / 255.0, c[2] / 255.0, 1.0);
    }
    // Entry k stands for lo + k x step; the table's range reaches half a step
    // beyond both ends so that the bar gives a value the entry it rounds to,
    // as the picture does. The numbers stay on the ends and quarters.
    const double lo = std::min(spec.lo, spec.hi), hi = std::max(spec.lo, spec.hi);
    const double step = hi > lo ? (hi - lo) / 255.0 : 1.0;  // a flat picture: one value, lo
    // With lo 0 and hi 255 the step is 1 and the range -0.5..255.5, so 3.4 falls in entry 3 and
    // 3.6 in entry 4, as rounding gives; a flat picture at 5 gets 4.5..260.5, putting 5 in entry
    // 0.
    d_->lut->SetRange(lo - step / 2, lo + step * 255.5);
    // Five numbers at lo, the quarters and hi (0, 25, 50, 75, 100 for 0..100); a flat range gets
    // the single number lo.
    d_->labels->SetNumberOfValues(hi > lo ? 5 : 1);
    for (vtkIdType k = 0; k < d_->labels->GetNumberOfValues(); ++k) d_->labels->SetValue(k, lo + (hi - lo) * k / 4.0);
    // Custom labels replace the bar's own evenly spaced numbers.
    d_->bar->SetCustomLabels(d_->labels);
    d_->bar->UseCustomLabelsOn();
    d_->bar->SetTitle(spec.title.c_str());
    d_->bar->SetLabelFormat(spec.format.c_str());
    d_->lut->Modified();
    d_->bar->Modified();
}

legend_spec overlay_layer::shown_legend() const {
    // Format and colours are returned as stored; visibility, title and range are read back from
    // the bar and its table.
    legend_spec s = d_->legend;
    s.visible = d_->bar->GetVisibility() != 0;
    s.title = d_->bar->GetTitle() ? d_->bar->GetTitle() : "";
    const double* r = d_->lut->GetRange();
    // The table range spans 256 steps (255 plus half a step at each end), so dividing by 256
    // recovers the step; -0.5..255.5 gives step 1, lo 0, hi 255.
    const double step = (r[1] - r[0]) / 256.0;
    // For a flat spec both ends read back as lo.
    const double lo = r[0] + step / 2, hi = d_->legend.hi == d_->legend.lo ? lo : r[1] - step / 2;
    const bool flip = d_->legend.hi < d_->legend.lo;
    s.lo = flip ? hi : lo;
    s.hi = flip ? lo : hi;
    return s;
}

std::array<unsigned char, 3> overlay_layer::legend_colour(double value) const {
    // Maps through the same table and range the bar draws with, so a value gets the colour the bar
    // shows for it.
    const unsigned char* c = d_->lut->MapValue(value);
    return {c[0], c[1], c[2]};
}

}  // namespace qiv
