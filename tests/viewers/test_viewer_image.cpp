// The picture strip as a widget: what each frame shows and emits, skipped
// kinds, scaling into the labels, settings slots and snapshot files.
#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "qiv_test_support.h"
#include "scene_fixture.h"
#include "picture_window.h"
#include "viewer_image.h"

namespace {

QByteArray file_bytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::countNonZero(a.reshape(1) != b.reshape(1)) == 0;
}

}  // namespace

class TestViewerImage : public QObject {
    Q_OBJECT

    struct strip {
        viewer_image w;
        QStringList warnings;
        strip() {
            w.show_warning = [this](const QString& t, const QString& text) { warnings << t + ": " + text; };
            w.resize(1025, 124);
            w.show();
        }
    };

private slots:
    void initTestCase() { qiv_test::install_strict_message_handler(); }

    // Object names the main window and the style sheet rely on.
    void form() {
        viewer_image w;
        QCOMPARE(w.objectName(), QString("viewer_image"));
        for (const char* name : {"im_ambient_image", "im_depth_image", "im_intensity_image"}) {
            auto* l = w.findChild<QLabel*>(name);
            QVERIFY2(l, name);
            QCOMPARE(l->sizePolicy().horizontalPolicy(), QSizePolicy::Ignored);
            QCOMPARE(l->alignment(), Qt::AlignCenter);
        }
    }

    // A 192-column frame: ambient 576 wide, depth and intensity 192, all rows
    // high; each emitted once with the stored copy's pixels in a buffer of its
    // own, and shown stretched to its label.
    void frame_of_192_columns() {
        strip s;
        QSignalSpy amb(&s.w, &viewer_image::send_viewer_image_ambient_img);
        QSignalSpy dep(&s.w, &viewer_image::send_viewer_image_depth_img);
        QSignalSpy inten(&s.w, &viewer_image::send_viewer_image_intensity_img);
        s.w.updateScene(qiv_test::make_scan_scene(56, 192, 2));
        QCOMPARE(amb.count(), 1);
        QCOMPARE(dep.count(), 1);
        QCOMPARE(inten.count(), 1);
        const cv::Mat a = amb.at(0).at(0).value<cv::Mat>();
        const cv::Mat d = dep.at(0).at(0).value<cv::Mat>();
        const cv::Mat i = inten.at(0).at(0).value<cv::Mat>();
        QCOMPARE(a.cols, 576);
        QCOMPARE(d.cols, 192);
        QCOMPARE(i.cols, 192);
        QCOMPARE(a.rows, 56);
        QCOMPARE(a.type(), CV_8UC3);
        QVERIFY(same_pixels(a, s.w.ambient_img));
        QVERIFY(same_pixels(d, s.w.depth_img));
        QVERIFY(same_pixels(i, s.w.intensity_img));
        QVERIFY(a.data != s.w.ambient_img.data);

        // The next frame brings new buffers: the receiver's picture never changes under it.
        const cv::Mat before = d.clone();
        auto next = qiv_test::make_scan_scene(56, 192, 2);
        for (auto& v : next.depth_image[0]) v = 1000;
        s.w.updateScene(next);
        QVERIFY(same_pixels(d, before));
        QVERIFY(dep.at(1).at(0).value<cv::Mat>().data != d.data);

        for (auto* label : {s.w.findChild<QLabel*>("im_ambient_image"), s.w.findChild<QLabel*>("im_depth_image")}) {
            QVERIFY(label->pixmap() && !label->pixmap()->isNull());
            QCOMPARE(label->pixmap()->size(), label->size());
        }
    }

    // Stretching is nearest-neighbour: every shown pixel is one of the
    // picture's pixels, no blended colours.
    void stretching_keeps_exact_colours() {
        strip s;
        auto scene = qiv_test::make_scene(2, 4, 1);
        scene.depth_image[0] = {0, 50000, 0, 50000, 50000, 0, 50000, 0};
        s.w.updateScene(scene);
        auto* label = s.w.findChild<QLabel*>("im_depth_image");
        const QImage shown = label->pixmap()->toImage().convertToFormat(QImage::Format_RGB888);
        const cv::Vec3b lo = s.w.depth_img.at<cv::Vec3b>(0, 0), hi = s.w.depth_img.at<cv::Vec3b>(0, 1);
        QVERIFY(lo != hi);
        for (int y = 0; y < shown.height(); y += 3)
            for (int x = 0; x < shown.width(); x += 3) {
                const QRgb p = shown.pixel(x, y);
                const cv::Vec3b v(uchar(qRed(p)), uchar(qGreen(p)), uchar(qBlue(p)));
                QVERIFY2(v == lo || v == hi, qPrintable(QString("pixel %1,%2").arg(x).arg(y)));
            }
        // Shown in red-green-blue order: the far (red) end of JET shows red.
        const QRgb far = shown.pixel(shown.width() * 3 / 8, shown.height() / 4);
        QVERIFY(qRed(far) > 100 && qBlue(far) == 0);
    }

    // Each picture has its name above it; pointing at a pixel reads that
    // pixel's raw value with its unit, row and column into the name line;
    // the reading follows the stream; leaving the picture restores the name.
    void names_and_hover_data() {
        QTest::addColumn<QString>("picture");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("col");
        QTest::addColumn<QString>("unit");  // "%1" stands for the raw value
        QTest::newRow("ambient, 576 wide") << "im_ambient_image" << "lel_ambient_title" << "Ambient" << 10 << 400
                                           << "%1 photons";
        QTest::newRow("depth") << "im_depth_image" << "lel_depth_title" << "Depth" << 30 << 100 << "%1 mm";
        QTest::newRow("depth without a return") << "im_depth_image" << "lel_depth_title" << "Depth" << 0 << 0
                                                << "no return";
        QTest::newRow("intensity") << "im_intensity_image" << "lel_intensity_title" << "Intensity" << 55 << 191
                                   << "intensity %1";
    }
    void names_and_hover() {
        QFETCH(QString, picture);
        QFETCH(QString, title);
        QFETCH(QString, name);
        QFETCH(int, row);
        QFETCH(int, col);
        QFETCH(QString, unit);
        strip s;
        auto scene = qiv_test::make_scan_scene(56, 192, 1);
        scene.depth_image[0][0] = 0;  // a cell without a return
        s.w.updateScene(scene);
        auto* label = s.w.findChild<QLabel*>(picture);
        auto* caption = s.w.findChild<QLabel*>(title);
        QVERIFY(label && caption);
        QCOMPARE(caption->text(), name);
        auto raw = [&](const qiv_test::scene_t& f) -> long {
            if (name == "Ambient") return long(f.ambient_image[size_t(row * 576 + col)]);
            if (name == "Depth") return long(f.depth_image[0][size_t(row * 192 + col)]);
            return long(f.intensity_image[0][size_t(row * 192 + col)]);
        };
        const int cols = name == "Ambient" ? 576 : 192;
        const QPoint at(int((col + 0.5) * label->width() / cols), int((row + 0.5) * label->height() / 56));
        QMouseEvent move(QEvent::MouseMove, at, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(label, &move);
        const QString reading = QString("%1   row %2  col %3:  ").arg(name).arg(row).arg(col);
        QCOMPARE(caption->text(), reading + unit.arg(raw(scene)));
        // The next frame changes the value under the still cursor.
        for (auto& v : scene.ambient_image) v += 7;
        for (auto& v : scene.depth_image[0]) v = v ? v + 7 : 0;
        for (auto& v : scene.intensity_image[0]) v += 7;
        s.w.updateScene(scene);
        QCOMPARE(caption->text(), reading + unit.arg(raw(scene)));
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(label, &leave);
        QCOMPARE(caption->text(), name);
    }

    // A double-click opens the picture large in a resizable window of its
    // own, which shows each new picture stretched to its size; it reads
    // values too; a second double-click raises the same window.
    void large_picture_follows_the_stream() {
        strip s;
        auto scene = qiv_test::make_scan_scene(56, 192, 1);
        s.w.updateScene(scene);
        QVERIFY(!s.w.large_window(2));
        auto* small = s.w.findChild<QLabel*>("im_intensity_image");
        QTest::mouseDClick(small, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
        picture_window* big = s.w.large_window(2);
        QVERIFY(big && big->isWindow());
        QVERIFY(QTest::qWaitForWindowExposed(big));
        QCOMPARE(big->windowTitle(), QString("Intensity"));
        big->resize(900, 400);
        QTRY_VERIFY(big->size() == QSize(900, 400));
        auto* shown = big->findChild<QLabel*>("im_picture");
        QVERIFY(shown);
        QTRY_COMPARE(shown->pixmap(Qt::ReturnByValue).size(), shown->size());
        QVERIFY(shown->width() > small->width() && shown->height() > small->height());

        // The colour at a pixel of the window is the picture's colour there, frame after frame.
        auto colour_at = [&](int row, int col) {
            const QImage img = shown->pixmap(Qt::ReturnByValue).toImage();
            const QRgb p = img.pixel(int((col + 0.5) * img.width() / 192), int((row + 0.5) * img.height() / 56));
            return cv::Vec3b(uchar(qRed(p)), uchar(qGreen(p)), uchar(qBlue(p)));
        };
        QCOMPARE(colour_at(20, 60), s.w.intensity_img.at<cv::Vec3b>(20, 60));
        const qint64 before = shown->pixmap(Qt::ReturnByValue).cacheKey();
        for (auto& v : scene.intensity_image[0]) v = uint16_t(v * 3 % 2600);
        s.w.updateScene(scene);
        QVERIFY(shown->pixmap(Qt::ReturnByValue).cacheKey() != before);
        QCOMPARE(colour_at(20, 60), s.w.intensity_img.at<cv::Vec3b>(20, 60));

        auto* caption = big->findChild<QLabel*>("lel_picture_caption");
        QMouseEvent move(QEvent::MouseMove, QPoint(int(60.5 * shown->width() / 192), int(20.5 * shown->height() / 56)),
                         Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(shown, &move);
        QCOMPARE(caption->text(), QString("Intensity   row 20  col 60:  intensity %1")
                                      .arg(scene.intensity_image[0][20 * 192 + 60]));

        QTest::mouseDClick(small, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
        QCOMPARE(s.w.large_window(2), big);
        QCOMPARE(s.w.findChildren<QWidget*>("picture_window_2").size(), 1);
    }

    // Kinds the frame lacks (or cannot supply) are skipped: their label and
    // stored picture stay, nothing is emitted for them.
    void skipped_kinds_data() {
        QTest::addColumn<int>("damage");
        QTest::addColumn<QVector<int>>("emitted");  // ambient, depth, intensity
        QTest::newRow("no ambient") << 0 << QVector<int>{0, 1, 1};
        QTest::newRow("no echoes") << 1 << QVector<int>{1, 0, 0};
        QTest::newRow("echo index past the frame") << 2 << QVector<int>{1, 0, 0};
        QTest::newRow("short buffers") << 3 << QVector<int>{0, 0, 0};
    }
    void skipped_kinds() {
        QFETCH(int, damage);
        QFETCH(QVector<int>, emitted);
        strip s;
        s.w.updateScene(qiv_test::make_scan_scene(8, 16, 1));
        const qint64 keys[3] = {s.w.findChild<QLabel*>("im_ambient_image")->pixmap()->cacheKey(),
                                s.w.findChild<QLabel*>("im_depth_image")->pixmap()->cacheKey(),
                                s.w.findChild<QLabel*>("im_intensity_image")->pixmap()->cacheKey()};
        const cv::Mat stored[3] = {s.w.ambient_img.clone(), s.w.depth_img.clone(), s.w.intensity_img.clone()};

        auto scene = qiv_test::make_scene(8, 16, 1);
        if (damage == 0) scene.ambient_image.clear();
        if (damage == 1) {
            scene.depth_image.clear();
            scene.intensity_image.clear();
        }
        if (damage == 2) {
            s.w.get_main_image_echo_depth(1);
            s.w.get_main_image_echo_intensity(5);
        }
        if (damage == 3) {
            scene.ambient_image.resize(10);
            scene.depth_image[0].resize(10);
            scene.intensity_image[0].resize(127);
        }
        QSignalSpy amb(&s.w, &viewer_image::send_viewer_image_ambient_img);
        QSignalSpy dep(&s.w, &viewer_image::send_viewer_image_depth_img);
        QSignalSpy inten(&s.w, &viewer_image::send_viewer_image_intensity_img);
        s.w.updateScene(scene);
        QCOMPARE((QVector<int>{amb.count(), dep.count(), inten.count()}), emitted);
        QLabel* labels[3] = {s.w.findChild<QLabel*>("im_ambient_image"), s.w.findChild<QLabel*>("im_depth_image"), s.w.findChild<QLabel*>("im_intensity_image")};
        const cv::Mat now[3] = {s.w.ambient_img, s.w.depth_img, s.w.intensity_img};
        for (int k = 0; k < 3; ++k) {
            if (emitted[k]) continue;
            QCOMPARE(labels[k]->pixmap()->cacheKey(), keys[k]);
            QVERIFY(same_pixels(now[k], stored[k]));
        }
    }

    // The settings slots reach the conversion on the next frame; an empty
    // user range is repaired and the member keeps it.
    void settings_take_effect_next_frame() {
        strip s;
        s.w.get_main_image_grey_mode_intensity(true);
        s.w.get_main_image_auto_norm_intensity(false);
        s.w.get_main_image_hist_mode_intensity(false);
        s.w.get_main_image_min_val_intensity(0);
        s.w.get_main_image_max_val_intensity(0);
        s.w.get_main_image_min_val_ambient(100);
        s.w.get_main_image_max_val_ambient(100);
        QCOMPARE(s.w.max_val_intensity, 0.0);
        auto scene = qiv_test::make_scene(1, 3, 1);
        scene.intensity_image[0] = {0, 1, 9};
        s.w.updateScene(scene);
        QCOMPARE(s.w.max_val_intensity, 1.0);
        QCOMPARE(s.w.max_val_ambient, 101.0);
        QCOMPARE(s.w.intensity_img.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 0));
        QCOMPARE(s.w.intensity_img.at<cv::Vec3b>(0, 1), cv::Vec3b(255, 255, 255));
    }

    // Snapshot files: suffixes appended to the name as given, pictures in the
    // panel's colours (written blue-green-red for the PNG encoder), two
    // snapshots byte-identical, stored pictures untouched.
    void snapshot_files() {
        QTemporaryDir tmp;
        strip s;
        s.w.updateScene(qiv_test::make_scan_scene(56, 192, 1));
        const cv::Mat kept = s.w.depth_img.clone();
        const QString base = tmp.filePath("snap.pcd");
        s.w.get_viewer_playmode_capture(base);
        s.w.get_viewer_playmode_capture(tmp.filePath("again"));
        QVERIFY(s.warnings.isEmpty());
        const QStringList kinds = {"_intensity.png", "_depth.png", "_ambient.png"};
        const cv::Mat pics[3] = {s.w.intensity_img, s.w.depth_img, s.w.ambient_img};
        for (int k = 0; k < 3; ++k) {
            const QString path = base + kinds[k];
            QVERIFY2(QFile::exists(path), qPrintable(path));
            cv::Mat bgr = cv::imread(path.toStdString(), cv::IMREAD_COLOR), rgb;
            cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
            QVERIFY2(same_pixels(rgb, pics[k]), qPrintable(path));
            QCOMPARE(file_bytes(path), file_bytes(tmp.filePath("again") + kinds[k]));
        }
        QVERIFY(same_pixels(kept, s.w.depth_img));
        // Only the five names of the snapshot, nothing left over.
        QCOMPARE(QDir(tmp.path()).entryList(QDir::Files).size(), 6);
    }

    // Before the first frame nothing is written (the point-cloud viewer tells
    // the user); a folder that cannot be written is reported by name.
    void snapshot_failures() {
        QTemporaryDir tmp;
        strip s;
        s.w.get_viewer_playmode_capture(tmp.filePath("early"));
        QVERIFY(QDir(tmp.path()).entryList(QDir::Files).isEmpty());
        QVERIFY(s.warnings.isEmpty());

        auto scene = qiv_test::make_scan_scene(4, 16, 1);
        scene.ambient_image.clear();
        s.w.updateScene(scene);
        s.w.get_viewer_playmode_capture(tmp.filePath("part"));
        QCOMPARE(s.warnings.size(), 1);
        QVERIFY(s.warnings[0].contains("part_ambient.png"));
        QVERIFY(!s.warnings[0].contains("part_depth.png"));
        QVERIFY(QFile::exists(tmp.filePath("part_depth.png")));

        s.warnings.clear();
        s.w.get_viewer_playmode_capture(tmp.filePath("no/such/folder/x"));
        QCOMPARE(s.warnings.size(), 1);
        QVERIFY(s.warnings[0].contains("x_intensity.png") && s.warnings[0].contains("x_depth.png"));

        s.warnings.clear();
        s.w.get_viewer_playmode_capture(QString());
        QVERIFY(s.warnings.isEmpty());
    }
};

QTEST_MAIN(TestViewerImage)
#include "test_viewer_image.moc"
