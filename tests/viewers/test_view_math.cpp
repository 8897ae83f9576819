// The 3-D view's geometry without a renderer: which point a click picks,
// where the camera goes to fit a cloud, the ruler's distances and the texts.
#include <QtTest>
#include <cmath>

#include "view_math.h"

using qiv::camera_pose;
using qiv::point3;
using qiv::vec3;

Q_DECLARE_METATYPE(std::vector<point3>)
Q_DECLARE_METATYPE(vec3)

namespace {

// A camera at the origin looking along +x, +z up, 90 degrees wide: clip
// coordinates (-y, z, 0, x), so a point (x, y, z) lands at (-y/x, z/x) and
// its depth is x. The view is 200 x 200 pixels.
const qiv::mat4 kLookAlongX = {0, -1, 0, 0,  //
                               0, 0, 1, 0,   //
                               0, 0, 0, 0,   //
                               1, 0, 0, 0};

vec3 sub(const vec3& a, const vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(const vec3& a, const vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
vec3 unit(const vec3& a) {
    const double n = std::sqrt(dot(a, a));
    return {a[0] / n, a[1] / n, a[2] / n};
}
vec3 cross(const vec3& a, const vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Where the points lie in a camera's view: the largest share of the half
// view angle (horizontal or vertical) any point takes, and whether all are
// in front of the camera. 1.0 = on the edge of the view.
struct view_fill {
    double most = 0.0;
    bool all_in_front = true;
};
view_fill fill_of(const std::vector<point3>& pts, const camera_pose& c, double view_angle_deg, double aspect,
                  bool parallel) {
    const vec3 d = unit(sub(c.focal, c.position));
    const vec3 up = unit(c.view_up);
    const vec3 right = cross(d, up);
    const double t = std::tan(view_angle_deg * M_PI / 360.0);
    view_fill f;
    for (const auto& p : pts) {
        const vec3 q = sub({p[0], p[1], p[2]}, c.position);
        const double depth = dot(q, d), x = std::fabs(dot(q, right)), y = std::fabs(dot(q, up));
        if (depth <= 0) f.all_in_front = false;
        const double share = parallel ? std::max(y / c.parallel_scale, x / (c.parallel_scale * aspect))
                                      : std::max(y / (depth * t), x / (depth * t * aspect));
        f.most = std::max(f.most, share);
    }
    return f;
}

}  // namespace

class TestViewMath : public QObject {
    Q_OBJECT

private slots:
    // Which point a click at (px, py) picks. The camera of kLookAlongX puts
    // (10, 0, 0) at the centre (100, 100) at depth 10; 0.1 m to a side at
    // depth 10 is one pixel.
    void pick_point_data() {
        QTest::addColumn<std::vector<point3>>("points");
        QTest::addColumn<double>("px");
        QTest::addColumn<double>("py");
        QTest::addColumn<long>("want");
        const point3 centre{10, 0, 0}, behind{20, 0, 0}, aside{10, -0.3f, 0};
        QTest::newRow("the front point over one behind it") << std::vector<point3>{behind, centre, aside} << 100.0
                                                            << 100.0 << 1L;
        QTest::newRow("the point nearest the cursor") << std::vector<point3>{centre, behind, aside} << 104.0 << 100.0
                                                      << 2L;
        QTest::newRow("a few pixels off still picks") << std::vector<point3>{centre} << 106.0 << 95.0 << 0L;
        QTest::newRow("nothing under the cursor") << std::vector<point3>{centre, aside} << 150.0 << 150.0 << -1L;
        QTest::newRow("behind the camera never counts") << std::vector<point3>{{-5, 0, 0}} << 100.0 << 100.0 << -1L;
        QTest::newRow("outside the view never counts") << std::vector<point3>{{10, 20, 0}} << 0.0 << 100.0 << -1L;
        // A nearer point 3 px off the cursor against one right under it: more
        // than the 2 px layer apart, so the one under the cursor wins.
        QTest::newRow("right under the cursor beats nearer but aside")
            << std::vector<point3>{{10, 0, -0.3f}, behind} << 100.0 << 100.0 << 1L;
        QTest::newRow("no points") << std::vector<point3>{} << 100.0 << 100.0 << -1L;
    }
    void pick_point() {
        QFETCH(std::vector<point3>, points);
        QFETCH(double, px);
        QFETCH(double, py);
        QFETCH(long, want);
        const qiv::pick_hit hit = qiv::pick_point(points, kLookAlongX, 200, 200, px, py);
        QCOMPARE(hit.index, want);
        if (want >= 0) QVERIFY(hit.distance_px <= 8.0);
    }

    // Fitting keeps the view direction and the up vector, puts every point in
    // view, and fills it: the farthest-out point sits at the edge less the margin.
    void fit_camera_data() {
        QTest::addColumn<bool>("parallel");
        QTest::addColumn<double>("aspect");
        QTest::addColumn<vec3>("look");
        QTest::newRow("perspective, from behind and above") << false << 1.6 << vec3{1, 0, -0.6};
        QTest::newRow("perspective, tall view, from the side") << false << 0.5 << vec3{0, 1, 0};
        QTest::newRow("perspective, straight down") << false << 1.3 << vec3{0, 0, -1};
        QTest::newRow("parallel, from behind and above") << true << 1.6 << vec3{1, 0, -0.6};
        QTest::newRow("parallel, straight down") << true << 0.8 << vec3{0, 0, -1};
    }
    void fit_camera() {
        QFETCH(bool, parallel);
        QFETCH(double, aspect);
        QFETCH(vec3, look);
        // A scan-like fan ahead of the device, and the floor below it.
        std::vector<point3> pts;
        for (int i = 0; i <= 60; ++i) {
            const double a = (-60 + 2 * i) * M_PI / 180.0;
            pts.push_back({float(20 * std::cos(a)), float(20 * std::sin(a)), 2.f});
            pts.push_back({float(8 * std::cos(a)), float(8 * std::sin(a)), -1.5f});
        }
        camera_pose start;
        start.position = {500, -300, 200};  // far away and off to a side
        start.focal = {500 + look[0], -300 + look[1], 200 + look[2]};
        start.view_up = std::fabs(look[2]) > 0.99 ? vec3{1, 0, 0} : vec3{0, 0, 1};
        camera_pose fitted;
        QVERIFY(qiv::fit_camera(pts, start, 30.0, aspect, parallel, fitted, 0.05));

        const vec3 dir_before = unit(look), dir_after = unit(sub(fitted.focal, fitted.position));
        QVERIFY(dot(dir_before, dir_after) > 1 - 1e-9);
        QVERIFY(std::fabs(dot(unit(fitted.view_up), dir_after)) < 1e-9);
        const view_fill f = fill_of(pts, fitted, 30.0, aspect, parallel);
        QVERIFY(f.all_in_front);
        QVERIFY2(f.most <= 1.0 / 1.05 + 1e-9, qPrintable(QString::number(f.most)));
        QVERIFY2(f.most > 0.9 / 1.05, qPrintable(QString::number(f.most)));
    }

    // With nothing to frame the camera stays; a single point is looked at
    // from a metre away, not from inside it.
    void fit_camera_edges() {
        camera_pose start;
        start.position = {-1, 0, 0};
        start.focal = {0, 0, 0};
        camera_pose out;
        out.position = {9, 9, 9};
        QVERIFY(!qiv::fit_camera({}, start, 30.0, 1.0, false, out));
        QCOMPARE(out.position, start.position);
        QVERIFY(qiv::fit_camera({{5, 5, 0}}, start, 30.0, 1.0, false, out));
        QCOMPARE(out.focal, (vec3{5, 5, 0}));
        QVERIFY(std::fabs(std::sqrt(dot(sub(out.focal, out.position), sub(out.focal, out.position))) - 1.0) < 1e-9);
    }

    void measure_data() {
        QTest::addColumn<vec3>("a");
        QTest::addColumn<vec3>("b");
        QTest::addColumn<double>("straight");
        QTest::addColumn<double>("horizontal");
        QTest::addColumn<double>("height");
        QTest::newRow("level") << vec3{1, 2, 0} << vec3{4, 6, 0} << 5.0 << 5.0 << 0.0;
        QTest::newRow("straight up") << vec3{3, 3, 1} << vec3{3, 3, 3} << 2.0 << 0.0 << 2.0;
        QTest::newRow("down and across") << vec3{10, 0, 0} << vec3{12, -3, -1} << std::sqrt(14.0) << std::sqrt(13.0)
                                         << -1.0;
        QTest::newRow("same point") << vec3{7, 7, 7} << vec3{7, 7, 7} << 0.0 << 0.0 << 0.0;
    }
    void measure() {
        QFETCH(vec3, a);
        QFETCH(vec3, b);
        QFETCH(double, straight);
        QFETCH(double, horizontal);
        QFETCH(double, height);
        const auto d = qiv::measure(a, b);
        QVERIFY(std::fabs(d.straight - straight) < 1e-12);
        QVERIFY(std::fabs(d.horizontal - horizontal) < 1e-12);
        QVERIFY(std::fabs(d.height - height) < 1e-12);
    }

    // The read-out texts, as the user reads them: metres to the millimetre,
    // echoes from 1, rows and columns from 0, a dash for a missing intensity.
    void texts() {
        qiv::picked_point p;
        p.xyz = {12.3454, -1.2, 0.0456};
        p.echo = 1;
        p.row = 12;
        p.col = 40;
        p.intensity = 1234;
        QCOMPARE(QString::fromStdString(qiv::pick_text(p)),
                 QString("x 12.345  y -1.200  z 0.046 m\nrange 12.404 m  intensity 1234\necho 2  row 12  col 40"));
        p.intensity = -1;
        QVERIFY(QString::fromStdString(qiv::pick_text(p)).contains("intensity -\n"));
        QCOMPARE(QString::fromStdString(qiv::ruler_text(qiv::measure({10, 0, 0}, {12, -3, 1}))),
                 QString("3-D 3.742 m\nhorizontal 3.606 m  height +1.000 m"));
        // Nothing prints as "-0.000".
        p.xyz = {-0.0004, 3, -0.0001};
        QVERIFY(QString::fromStdString(qiv::pick_text(p)).startsWith("x 0.000  y 3.000  z 0.000 m"));
        QVERIFY(QString::fromStdString(qiv::ruler_text(qiv::measure({1, 1, 1}, {2, 1, 0.9996}))).endsWith("height +0.000 m"));
    }
};

QTEST_GUILESS_MAIN(TestViewMath)
#include "test_view_math.moc"
