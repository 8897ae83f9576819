// Grid geometry and ids, without a renderer.
#include <QtTest>

#include "grid_plan.h"

using qiv::grid_shape;

namespace {
QStringList ids(const std::vector<grid_shape>& shapes) {
    QStringList out;
    for (const auto& s : shapes) out << QString::fromStdString(s.id);
    return out;
}
}  // namespace

class TestGridPlan : public QObject {
    Q_OBJECT

private slots:
    // Spacing 10, maximum 55: the maximum becomes 50; six across and six
    // along lines and the labels 0m..50m, in the order they are added.
    void cartesian_spacing_10_max_55() {
        double max = 55.0;
        const auto shapes = qiv::plan_cartesian_grid(10.0, max);
        QCOMPARE(max, 50.0);
        QStringList want;
        for (int e = 0; e <= 5; ++e)
            want << QString("grid_%1").arg(e) << QString("grid_%1").arg(6 + e) << QString("%1m").arg(e * 10);
        QCOMPARE(ids(shapes), want);
        // Across lines span x 0..50 at y = d - 25; along lines span y -25..25 at x = d.
        const auto& across = shapes[3 * 2];      // e = 2
        QCOMPARE(across.a, (std::array<double, 3>{0, -5, 0}));
        QCOMPARE(across.b, (std::array<double, 3>{50, -5, 0}));
        const auto& along = shapes[3 * 2 + 1];
        QCOMPARE(along.a, (std::array<double, 3>{20, -25, 0}));
        QCOMPARE(along.b, (std::array<double, 3>{20, 25, 0}));
        const auto& label = shapes[3 * 5 + 2];
        QCOMPARE(label.kind, grid_shape::text);
        QCOMPARE(label.a, (std::array<double, 3>{50, 0, 0}));
    }

    // Maximum below the spacing: the maximum becomes 0, two zero-length lines
    // and the single label 0m; no polar rings.
    void cartesian_spacing_10_max_5() {
        double max = 5.0;
        const auto shapes = qiv::plan_cartesian_grid(10.0, max);
        QCOMPARE(max, 0.0);
        QCOMPARE(ids(shapes), (QStringList{"grid_0", "grid_1", "0m"}));
        QCOMPARE(shapes[0].a, shapes[0].b);
        QCOMPARE(shapes[1].a, shapes[1].b);
        QVERIFY(qiv::plan_polar_grid(10.0, 5.0, 120.f).empty());
    }

    // Five rings of 120 one-degree segments over 30..150 degrees plus the two
    // radial edges of the outer ring.
    void polar_rings() {
        const auto shapes = qiv::plan_polar_grid(10.0, 55.0, 120.f);
        QCOMPARE(shapes.size(), size_t(5 * 120 + 2));
        const QStringList all = ids(shapes);
        QCOMPARE(all.first(), QString("grid_30_1"));
        QVERIFY(all.contains("grid_149_5"));
        QVERIFY(!all.contains("grid_150_5"));  // the last degree has no segment
        QVERIFY(all.contains("grid_30_10"));
        QVERIFY(all.contains("grid_150_10"));
        // Every segment endpoint lies on its ring; 90 degrees points along +x.
        for (const auto& s : shapes) {
            const double ra = std::hypot(s.a[0], s.a[1]), rb = std::hypot(s.b[0], s.b[1]);
            QVERIFY(std::fabs(rb - std::round(rb)) < 1e-4);
            if (s.id.size() && ra > 0) QVERIFY(std::fabs(ra - rb) < 1e-4);
        }
        const auto seg90 = std::find_if(shapes.begin(), shapes.end(), [](const grid_shape& s) { return s.id == "grid_90_2"; });
        QVERIFY(seg90 != shapes.end());
        QVERIFY(std::fabs(seg90->a[0] - 20.0) < 1e-5 && std::fabs(seg90->a[1]) < 1e-5);
        const auto edge = std::find_if(shapes.begin(), shapes.end(), [](const grid_shape& s) { return s.id == "grid_30_10"; });
        QCOMPARE(edge->a, (std::array<double, 3>{0, 0, 0}));
        QVERIFY(std::fabs(edge->b[0] - 25.0) < 1e-4 && std::fabs(edge->b[1] - 43.30127) < 1e-4);
    }

    // Distance labels lie flat beside the grid's left edge, each centred on
    // its line, as tall as font scale x step / 2: neighbours never overlap,
    // and the "0m" label is outside the forward sector of the grid.
    void labels_beside_the_grid_data() {
        QTest::addColumn<double>("step");
        QTest::addColumn<double>("extent");
        QTest::addColumn<double>("font");
        QTest::addColumn<double>("height");
        QTest::newRow("defaults 10 m over 50 m") << 10.0 << 50.0 << 0.5 << 2.5;
        QTest::newRow("largest font") << 10.0 << 50.0 << 1.0 << 5.0;
        QTest::newRow("smallest font, wide steps") << 100.0 << 5000.0 << 0.1 << 5.0;
        QTest::newRow("1 m grid") << 1.0 << 20.0 << 0.5 << 0.25;
    }
    void labels_beside_the_grid() {
        QFETCH(double, step);
        QFETCH(double, extent);
        QFETCH(double, font);
        QFETCH(double, height);
        double max = extent;
        const auto shapes = qiv::plan_cartesian_grid(step, max);
        std::vector<qiv::label_placement> at;
        for (const auto& s : shapes)
            if (s.kind == grid_shape::text) at.push_back(qiv::place_grid_label(s, step, max, font));
        QCOMPARE(at.size(), size_t(max / step) + 1);
        for (size_t e = 0; e < at.size(); ++e) {
            const auto& p = at[e];
            QCOMPARE(p.height, height);
            // Reads along -y (left to right seen from behind the device), up along +x.
            QCOMPARE(p.along, (std::array<double, 3>{0, -1, 0}));
            QCOMPARE(p.up, (std::array<double, 3>{1, 0, 0}));
            QCOMPARE(p.end[2], 0.0);
            QVERIFY(p.end[1] > max / 2);                                // outside the left edge
            QCOMPARE(p.end[0] + p.height / 2, double(e) * step);       // centred on its line
            if (e > 0) QVERIFY(at[e - 1].end[0] + at[e - 1].height <= p.end[0]);  // no overlap
        }
    }

    // A narrower device gets a narrower sector.
    void polar_follows_fov() {
        const auto shapes = qiv::plan_polar_grid(10.0, 10.0, 90.f);
        QCOMPARE(shapes.size(), size_t(90 + 2));
        QCOMPARE(QString::fromStdString(shapes.front().id), QString("grid_45_1"));
    }

    // A spacing below one metre (truncated to 0) draws nothing instead of
    // dividing by zero, and leaves the extent alone.
    void zero_spacing_draws_nothing() {
        double max = 50.0;
        QVERIFY(qiv::plan_cartesian_grid(0.5, max).empty());
        QCOMPARE(max, 50.0);
        QVERIFY(qiv::plan_polar_grid(0.0, 50.0, 120.f).empty());
    }

    // The densest grid the dialog allows (1 m over 5000 m) stays drawable:
    // at most 50 steps, each still on a whole multiple of the asked spacing.
    void dense_grid_is_thinned() {
        double max = 5000.0;
        const auto rect = qiv::plan_cartesian_grid(1.0, max);
        QCOMPARE(rect.size(), size_t(3 * 51));
        QCOMPARE(max, 5000.0);
        QCOMPARE(QString::fromStdString(rect[2].id), QString("0m"));
        QCOMPARE(QString::fromStdString(rect[5].id), QString("100m"));
        const auto polar = qiv::plan_polar_grid(1.0, 5000.0, 120.f);
        QCOMPARE(polar.size(), size_t(50 * 120 + 2));
        // 7 m over 500 m: 72 steps are too many, 14 m gives 35.
        QCOMPARE(qiv::drawable_spacing(7, 500), 14LL);
        QCOMPARE(qiv::drawable_spacing(10, 500), 10LL);
    }
};

QTEST_GUILESS_MAIN(TestGridPlan)
#include "test_grid_plan.moc"
