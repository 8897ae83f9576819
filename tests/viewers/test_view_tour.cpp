// The 3-D view's aids in the real main window, live from the emulator, as a
// user reaches them: the grid from its dialog, View > Fit View, Shift+click
// on a point, the ruler, hovering and enlarging a picture, the depth legend
// from the point-cloud dialog, the top view. Each step is checked and
// photographed (dark theme) into QIV_BINARY_DIR/viewers_screens/tour_*.png
// for a look. Needs a display (Xvfb) and runs inside a private network
// namespace (loopback only).
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QToolButton>
#include <QtTest>

#include <pcl/visualization/pcl_visualizer.h>
#include <vtkRenderWindow.h>
#include <vtkRenderer.h>
#include <vtkRendererCollection.h>

#include "MainWindow.h"
#include "app_resources.h"
#include "cloud_build.h"
#include "menu_connection.h"
#include "menu_device_user.h"
#include "menu_grid.h"
#include "menu_pointcloud.h"
#include "picture_window.h"
#include "qiv_test_support.h"
#include "tool_user.h"
#include "viewer_image.h"
#include "viewer_pointcloud.h"

class TestViewTour : public QObject {
    Q_OBJECT

    QString dir = QStringLiteral(QIV_BINARY_DIR "/viewers_screens");

    static void press(QWidget* parent, const char* name) {
        auto* b = parent->findChild<QAbstractButton*>(name);
        QVERIFY2(b && b->isEnabled(), name);
        b->click();
    }
    // Waits for `n` more frames to reach the main window.
    static void frames(QSignalSpy& spy, int n) {
        const int until = spy.count() + n;
        QTRY_VERIFY_WITH_TIMEOUT(spy.count() >= until, 5000);
        QTest::qWait(60);  // the frame's image on the screen
    }
    void shot(QWidget* w, const char* name) {
        QVERIFY(w->screen()->grabWindow(w->winId()).save(dir + "/tour_" + name + ".png"));
    }
    // Where the drawn point nearest to the view's centre shows, in the render
    // widget's pixels, and its index in the cloud.
    static QPoint drawn_point_near(viewer_pointcloud* v, double fx, double fy, size_t* index = nullptr) {
        vtkRenderer* r = v->viewer->getRenderWindow()->GetRenderers()->GetFirstRenderer();
        const int* size = v->viewer->getRenderWindow()->GetSize();
        QPoint best(-1, -1);
        double best_d = 1e18;
        for (size_t i = 0; i < v->cloud->size(); ++i) {
            if (!v->cloud_origins()[i].drawn) continue;
            const auto& p = v->cloud->points[i];
            r->SetWorldPoint(p.x, p.y, p.z, 1.0);
            r->WorldToDisplay();
            const double* d = r->GetDisplayPoint();
            const double dx = d[0] - fx * size[0], dy = (size[1] - 1 - d[1]) - fy * size[1];
            if (dx * dx + dy * dy < best_d) {
                best_d = dx * dx + dy * dy;
                best = QPoint(int(std::lround(d[0])), int(std::lround(size[1] - 1 - d[1])));
                if (index) *index = i;
            }
        }
        return best;
    }

private slots:
    void initTestCase() {
        qiv_test::install_strict_message_handler();
        QVERIFY2(!qiv_test::emulator_path().isEmpty(), "emulator not built");
        QDir().mkpath(dir);
    }

    void tour() {
        qiv_test::emulator_process emu;
        const int port = qiv_test::free_tcp_port();
        QVERIFY2(emu.start(port), qPrintable(emu.log()));
        qiv_init_resources();
        MainWindow w;
        QStringList warnings;
        w.show_warning = [&](QWidget*, const QString& t, const QString& x) { warnings << t + ": " + x; };
        w.show_information = w.show_warning;
        apply_style_sheet(*qApp);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        viewer_pointcloud* view = w.pointcloud_view();
        viewer_image* strip = w.image_view();
        QWidget* vtk = view->findChild<QWidget*>("qvtkWidget");
        tool_user* panel = w.user_panel();

        // The grid, from its dialog with its defaults.
        panel->grid_dialog->findChild<QCheckBox*>("cb_grid_enable")->setChecked(true);
        press(panel->grid_dialog, "btn_apply");
        QCOMPARE(view->grid_label_count(), 6L);
        panel->grid_dialog->hide();

        // Connect as a user does; both echoes.
        menu_connection* conn = panel->connection_dialog;
        conn->findChild<QLineEdit*>("le_device_ip")->setText("127.0.0.1");
        conn->findChild<QLineEdit*>("le_device_port")->setText(QString::number(port));
        conn->findChild<QLineEdit*>("le_pc_ip")->setText("127.0.0.1");
        conn->findChild<QLineEdit*>("le_pc_port")->setText("0");
        QSignalSpy data(&w, &MainWindow::send_main_data);
        press(conn, "btn_connect");
        QVERIFY2(w.session().lidar, qPrintable(warnings.join("; ")));
        conn->hide();
        // Both echoes from the device, as set in its settings window.
        menu_device_user* device_dlg = panel->device_user_dialog;
        device_dlg->findChild<QCheckBox*>("cb_multi_en")->setChecked(true);
        press(device_dlg, "btn_apply");
        device_dlg->hide();
        panel->pointcloud_dialog->findChild<QCheckBox*>("cb_2nd")->setChecked(true);
        press(panel->pointcloud_dialog, "btn_apply");
        panel->pointcloud_dialog->hide();
        frames(data, 5);
        QVERIFY(view->cloud->size() > 0);
        shot(&w, "1_default_camera");

        // View > Fit View: the whole cloud, the legend for intensity, the axes marker.
        w.findChild<QAction*>("act_fit_view")->trigger();
        frames(data, 2);
        QVERIFY(view->legend().visible);
        QVERIFY(view->axes_marker_shown());
        shot(&w, "2_fitted");

        // Shift+click on a point near the middle: its read-out.
        QPoint at = drawn_point_near(view, 0.5, 0.5);
        QVERIFY(at.x() >= 0);
        const qreal ratio = vtk->devicePixelRatioF();
        QTest::mouseClick(vtk, Qt::LeftButton, Qt::ShiftModifier, QPoint(int(at.x() / ratio), int(at.y() / ratio)));
        QVERIFY2(view->pick_readout().startsWith("x "), qPrintable(view->pick_readout()));
        frames(data, 2);
        QVERIFY(view->pick_readout().contains("range"));  // still there, following its cell
        shot(&w, "3_pick");

        // The ruler between a point on the left and one on the right.
        press(view, "btn_ruler");
        for (double fx : {0.3, 0.7}) {
            at = drawn_point_near(view, fx, 0.55);
            QTest::mouseClick(vtk, Qt::LeftButton, Qt::NoModifier, QPoint(int(at.x() / ratio), int(at.y() / ratio)));
        }
        QVERIFY(view->ruler_shown());
        QVERIFY(view->pick_readout().startsWith("3-D "));
        frames(data, 2);
        shot(&w, "4_ruler");
        QTest::keyClick(vtk, Qt::Key_Escape);
        QVERIFY(!view->ruler_shown());
        press(view, "btn_ruler");

        // Hover on the depth picture: the value under the cursor in its name line.
        auto* depth = strip->findChild<QLabel*>("im_depth_image");
        QMouseEvent move(QEvent::MouseMove, QPoint(depth->width() / 2, depth->height() / 2), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(depth, &move);
        frames(data, 1);
        QVERIFY(strip->findChild<QLabel*>("lel_depth_title")->text().contains("row 28"));
        shot(&w, "5_hover");

        // Double-click the intensity picture: large, following the stream.
        QTest::mouseDClick(strip->findChild<QLabel*>("im_intensity_image"), Qt::LeftButton, Qt::NoModifier,
                           QPoint(5, 5));
        picture_window* big = strip->large_window(2);
        QVERIFY(big);
        QVERIFY(QTest::qWaitForWindowExposed(big));
        big->resize(960, 340);
        frames(data, 1);
        const qint64 key = big->picture()->pixmap(Qt::ReturnByValue).cacheKey();
        frames(data, 2);
        QVERIFY(big->picture()->pixmap(Qt::ReturnByValue).cacheKey() != key);
        shot(big, "6_large_picture");
        big->close();

        // Points coloured by depth, from the point-cloud dialog: the legend in metres.
        panel->pointcloud_dialog->findChild<QComboBox*>("tg_PointColor")->setCurrentIndex(5);
        press(panel->pointcloud_dialog, "btn_apply");
        panel->pointcloud_dialog->hide();
        frames(data, 2);
        QCOMPARE(view->legend().title, QString("Depth [m]"));
        QCOMPARE(view->legend().hi, 50.0);
        shot(&w, "7_legend_depth");

        // The top view frames the cloud from above.
        press(panel, "btn_xy_axis");
        frames(data, 2);
        shot(&w, "8_top_view");

        press(conn, "btn_disconnect");
        QVERIFY(!w.session().lidar);
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join("; ")));
    }
};

int main(int argc, char** argv) {
    viewer_pointcloud::prepare_surface_format();
    QApplication app(argc, argv);
    TestViewTour test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_view_tour.moc"
