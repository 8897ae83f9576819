// Frame to coloured cloud without a renderer: size and layout, distance
// window, colour codes, echo choice, picture sampling and storage reuse.
#include <QtTest>

#include "cloud_build.h"
#include "scene_fixture.h"

using cloud_t = pcl::PointCloud<pcl::PointXYZRGB>;
using qiv::cloud_settings;

namespace {

void put(qiv_test::scene_t& s, int echo, size_t i, float x, float y, float z) {
    s.pointcloud[static_cast<size_t>(echo)][i] = {x, y, z};
}

// A picture whose pixel (r, c) is (r, c mod 256, 7): positions can be read
// back from the colour of a point.
cv::Mat position_picture(int rows, int cols) {
    cv::Mat m(rows, cols, CV_8UC3);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) m.at<cv::Vec3b>(r, c) = cv::Vec3b(uchar(r), uchar(c % 256), 7);
    return m;
}

bool is_blank(const pcl::PointXYZRGB& p) {
    return p.x == 0.f && p.y == 0.f && p.z == 0.f && p.r == 0 && p.g == 0 && p.b == 0 && p.a == 255;
}

}  // namespace

class TestCloudBuild : public QObject {
    Q_OBJECT

private slots:
    // Size K x rows x cols and which echo fills each layer, for every combination
    // of the two flags against one- and two-echo frames.
    void echo_layers_data() {
        QTest::addColumn<bool>("e1");
        QTest::addColumn<bool>("e2");
        QTest::addColumn<int>("echoes");
        QTest::addColumn<QVector<int>>("layer_echo");  // echo shown in each layer, -1 = nothing drawn
        QTest::newRow("first only, two echoes") << true << false << 2 << QVector<int>{0};
        QTest::newRow("both, two echoes") << true << true << 2 << QVector<int>{0, 1};
        QTest::newRow("both, one echo") << true << true << 1 << QVector<int>{0};
        QTest::newRow("second only, two echoes") << false << true << 2 << QVector<int>{1};
        QTest::newRow("second only, one echo") << false << true << 1 << QVector<int>{-1};
        QTest::newRow("none") << false << false << 2 << QVector<int>{};
        QTest::newRow("first only, no echoes") << true << false << 0 << QVector<int>{};
    }
    void echo_layers() {
        QFETCH(bool, e1);
        QFETCH(bool, e2);
        QFETCH(int, echoes);
        QFETCH(QVector<int>, layer_echo);
        const int rows = 3, cols = 5;
        const size_t P = rows * cols;
        auto s = qiv_test::make_scene(rows, cols, echoes);
        // Echo j puts cell i at x = (1 + j) * 1000 + i mm.
        for (int j = 0; j < echoes; ++j)
            for (size_t i = 0; i < P; ++i) put(s, j, i, float((1 + j) * 1000 + i), 0.f, 0.f);
        cloud_settings st;
        st.enable1 = e1;
        st.enable2 = e2;
        st.point_color = qiv::kWhite;
        cloud_t cloud;
        qiv::build_cloud(s, st, {}, cloud);
        QCOMPARE(cloud.size(), size_t(layer_echo.size()) * P);
        QCOMPARE(cloud.width, 1u);
        QCOMPARE(size_t(cloud.height), cloud.size());
        for (int k = 0; k < layer_echo.size(); ++k)
            for (size_t i = 0; i < P; ++i) {
                const auto& p = cloud[size_t(k) * P + i];
                if (layer_echo[k] < 0) {
                    QVERIFY(is_blank(p));
                } else {
                    QCOMPARE(p.x, float((1 + layer_echo[k]) * 1000 + i) / 1000.f);
                    QCOMPARE(int(p.r), 255);
                }
            }
    }

    // Beside the cloud, every slot says where it came from: echo, row and
    // column of the frame, whether it was drawn, and the cell's intensity.
    void origins_follow_the_slots() {
        const int rows = 3, cols = 4;
        const size_t P = rows * cols;
        auto s = qiv_test::make_scene(rows, cols, 2);
        for (int j = 0; j < 2; ++j)
            for (size_t i = 0; i < P; ++i) s.intensity_image[size_t(j)][i] = uint16_t(100 * (j + 1) + i);
        put(s, 0, 6, 5000.f, 0.f, 0.f);   // row 1, col 2 of the first echo
        put(s, 1, 6, 9000.f, 0.f, 0.f);   // the same cell's second echo
        put(s, 1, 11, 7000.f, 1.f, 0.f);  // row 2, col 3 of the second echo
        cloud_t cloud;
        std::vector<qiv::point_origin> origins;
        cloud_settings st;
        st.enable2 = true;
        qiv::build_cloud(s, st, {}, cloud, &origins);
        QCOMPARE(origins.size(), cloud.size());
        for (size_t k = 0; k < origins.size(); ++k) {
            const auto& o = origins[k];
            const size_t i = k % P;
            QCOMPARE(int(o.echo), int(k / P));
            QCOMPARE(int(o.row), int(i / cols));
            QCOMPARE(int(o.col), int(i % cols));
            QVERIFY(o.has_intensity);
            QCOMPARE(int(o.intensity), int(100 * (o.echo + 1) + i));
            QCOMPARE(o.drawn, !is_blank(cloud[k]));
        }
        QVERIFY(origins[6].drawn && origins[P + 6].drawn && origins[P + 11].drawn);
        QCOMPARE(cloud[P + 11].x, 7.f);

        // Only the second echo: layer 0 comes from echo 1; a frame without
        // intensity images says so; storage shrinks with the cloud.
        st.enable1 = false;
        s.intensity_image.clear();
        qiv::build_cloud(s, st, {}, cloud, &origins);
        QCOMPARE(origins.size(), P);
        QCOMPARE(int(origins[11].echo), 1);
        QVERIFY(origins[11].drawn && !origins[11].has_intensity);
        QVERIFY(!origins[0].drawn);
    }

    // The window is strict at both ends, distances are truncated to whole mm,
    // and dropped points stay in their slot as black points at the origin.
    void strict_distance_window() {
        auto s = qiv_test::make_scene(1, 9, 1);
        const float d[] = {0.f, 999.9f, 1000.f, 1000.9f, 1001.f, 1999.f, 1999.99f, 2000.f, 2000.7f};
        const bool drawn[] = {false, false, false, false, true, true, true, false, false};
        // Spread over all three axes so the length, not x alone, is measured.
        for (size_t i = 0; i < 9; ++i) put(s, 0, i, d[i] * 0.6f, -d[i] * 0.8f, 0.f);
        cloud_settings st;
        st.min_distance = 1.0;
        st.max_distance = 2.0;
        st.point_color = qiv::kGreen;
        cloud_t cloud;
        qiv::build_cloud(s, st, {}, cloud);
        QCOMPARE(cloud.size(), size_t(9));
        for (size_t i = 0; i < 9; ++i) {
            if (drawn[i]) {
                QVERIFY2(cloud[i].g == 255, qPrintable(QString("point %1 mm should be drawn").arg(d[i])));
                QVERIFY(std::fabs(cloud[i].y + d[i] * 0.8f / 1000.f) < 1e-6f);
            } else {
                QVERIFY2(is_blank(cloud[i]), qPrintable(QString("point %1 mm should be dropped").arg(d[i])));
            }
        }
        // The origin is never drawn, whatever the window.
        st.min_distance = -1.0;
        qiv::build_cloud(s, st, {}, cloud);
        QVERIFY(is_blank(cloud[0]));
    }

    // Colour codes 0..7 with and without pictures (first byte red).
    void colour_codes_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("pictures");
        QTest::addColumn<QVector<int>>("rgb");  // colour of cell (row 1, col 2); -1 = from picture
        QTest::newRow("0 white") << 0 << true << QVector<int>{255, 255, 255};
        QTest::newRow("1 red") << 1 << true << QVector<int>{255, 0, 0};
        QTest::newRow("2 green") << 2 << true << QVector<int>{0, 255, 0};
        QTest::newRow("3 blue") << 3 << true << QVector<int>{0, 0, 255};
        QTest::newRow("4 ambient, 576 wide: column 3 x col") << 4 << true << QVector<int>{1, 6, 7};
        QTest::newRow("5 depth") << 5 << true << QVector<int>{1, 2, 7};
        QTest::newRow("6 intensity") << 6 << true << QVector<int>{1, 2, 7};
        QTest::newRow("7 unknown: black") << 7 << true << QVector<int>{0, 0, 0};
        QTest::newRow("-1 unknown: black") << -1 << true << QVector<int>{0, 0, 0};
        QTest::newRow("4 before any picture: white") << 4 << false << QVector<int>{255, 255, 255};
        QTest::newRow("5 before any picture: white") << 5 << false << QVector<int>{255, 255, 255};
        QTest::newRow("6 before any picture: white") << 6 << false << QVector<int>{255, 255, 255};
    }
    void colour_codes() {
        QFETCH(int, code);
        QFETCH(bool, pictures);
        QFETCH(QVector<int>, rgb);
        const int rows = 3, cols = 192;
        auto s = qiv_test::make_scene(rows, cols, 1);
        const size_t cell = 1 * cols + 2;
        put(s, 0, cell, 5000.f, 0.f, 0.f);
        qiv::cloud_pictures pics;
        if (pictures) {
            pics.ambient = position_picture(rows, 576);
            pics.depth = position_picture(rows, cols);
            pics.intensity = position_picture(rows, cols);
        }
        cloud_settings st;
        st.point_color = code;
        cloud_t cloud;
        qiv::build_cloud(s, st, pics, cloud);
        const auto& p = cloud[cell];
        QCOMPARE((QVector<int>{p.r, p.g, p.b}), rgb);
        QCOMPARE(int(p.a), 255);
    }

    // Pictures of another geometry than the frame are sampled at the scaled
    // position and never read out of bounds; a grid that is not 192 wide takes
    // the ambient colour of the cell's own pixel, also for the last cell.
    void picture_geometry() {
        const int rows = 4, cols = 10;
        auto s = qiv_test::make_scene(rows, cols, 1);
        for (size_t i = 0; i < size_t(rows * cols); ++i) put(s, 0, i, 3000.f, 0.f, 0.f);
        qiv::cloud_pictures pics;
        pics.ambient = position_picture(rows, cols);
        pics.depth = position_picture(2, 5);        // smaller
        pics.intensity = cv::Mat(rows, cols, CV_8UC1, cv::Scalar(9));  // not a colour picture
        cloud_settings st;
        cloud_t cloud;

        st.point_color = qiv::kAmbient;
        qiv::build_cloud(s, st, pics, cloud);
        const auto& last = cloud[size_t(rows * cols - 1)];
        QCOMPARE((QVector<int>{last.r, last.g, last.b}), (QVector<int>{rows - 1, cols - 1, 7}));

        st.point_color = qiv::kDepth;
        qiv::build_cloud(s, st, pics, cloud);
        const auto& p = cloud[size_t(3 * cols + 9)];  // row 3 col 9 -> picture row 1 col 4
        QCOMPARE((QVector<int>{p.r, p.g, p.b}), (QVector<int>{1, 4, 7}));

        st.point_color = qiv::kIntensity;
        qiv::build_cloud(s, st, pics, cloud);
        QCOMPARE(int(cloud[0].r), 255);  // unusable picture: white
    }

    // An echo list shorter than rows x cols and non-finite points are skipped,
    // the cloud keeps its full size.
    void damaged_points() {
        auto s = qiv_test::make_scene(2, 4, 2);
        for (size_t i = 0; i < 8; ++i) put(s, 0, i, 4000.f, 0.f, 0.f);
        s.pointcloud[1].assign(3, {4000.f, 0.f, 0.f});
        put(s, 0, 5, std::numeric_limits<float>::quiet_NaN(), 0.f, 0.f);
        cloud_settings st;
        st.enable2 = true;
        st.point_color = qiv::kWhite;
        cloud_t cloud;
        qiv::build_cloud(s, st, {}, cloud);
        QCOMPARE(cloud.size(), size_t(16));
        QVERIFY(is_blank(cloud[5]));
        QCOMPARE(cloud[4].x, 4.f);
        QCOMPARE(cloud[8 + 2].x, 4.f);
        QVERIFY(is_blank(cloud[8 + 3]));
        QVERIFY(cloud.is_dense);
    }

    // Frame after frame the cloud keeps its storage, and a smaller frame
    // does not leave points of the larger one behind.
    void storage_is_reused() {
        auto big = qiv_test::make_scan_scene(56, 192, 2);
        cloud_settings st;
        st.enable2 = true;
        cloud_t cloud;
        qiv::build_cloud(big, st, {}, cloud);
        const auto* data = cloud.points.data();
        qiv::build_cloud(big, st, {}, cloud);
        QCOMPARE(static_cast<const void*>(cloud.points.data()), static_cast<const void*>(data));

        auto small = qiv_test::make_scene(2, 3, 1);
        qiv::build_cloud(small, st, {}, cloud);
        QCOMPARE(cloud.size(), size_t(6));
        for (const auto& p : cloud.points) QVERIFY(is_blank(p));
    }
};

QTEST_GUILESS_MAIN(TestCloudBuild)
#include "test_cloud_build.moc"
