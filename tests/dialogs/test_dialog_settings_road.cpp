// The whole road of a setting: dialog Apply -> user tool panel snapshot ->
// main window -> viewer members, and the next frame drawn with it.
// Holds the 3-D view: run under Xvfb.
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include <opencv2/core.hpp>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <pcl/visualization/pcl_visualizer.h>
#include <vtkCamera.h>
#include <vtkRenderWindow.h>
#include <vtkRenderer.h>
#include <vtkRendererCollection.h>

#include "../viewers/scene_fixture.h"
#include "MainWindow.h"
#include "dialog_test_util.h"
#include "menu_grid.h"
#include "menu_help.h"
#include "menu_image.h"
#include "menu_pointcloud.h"
#include "qiv_test_support.h"
#include "tool_user.h"
#include "viewer_image.h"
#include "viewer_pointcloud.h"

using dlg_test::child;

// Drives a whole MainWindow: each test starts from fresh settings, a new window and a warning seam
// that fails the test, so any warning box raised along the road counts as a failure.
class TestDialogSettingsRoad : public QObject {
    Q_OBJECT

    std::unique_ptr<MainWindow> win;
    // These three are taken from win in init and are used only while win lives; cleanup resets win
    // after closing the dialogs.
    tool_user* panel = nullptr;
    viewer_pointcloud* pc = nullptr;
    viewer_image* img = nullptr;

    template <typename Dialog>
    Dialog* open(const char* button, Dialog* dialog) {
        QTest::mouseClick(child<QPushButton>(panel, button), Qt::LeftButton);
        return dialog->isVisible() ? dialog : nullptr;
    }
    // Clicks the dialog's Apply button the way a user does.
    static void apply(QWidget* dlg) { QTest::mouseClick(child<QPushButton>(dlg, "btn_apply"), Qt::LeftButton); }

    // Points the view draws: the cloud keeps one slot per cell and leaves the
    // cells outside the distance window at the origin.
    std::vector<pcl::PointXYZRGB> drawn() const {
        // Only non-origin points count: a cloud of five slots with two of them at the origin
        // yields three drawn points.
        std::vector<pcl::PointXYZRGB> out;
        for (const auto& p : pc->cloud->points)
            if (p.x != 0.f || p.y != 0.f || p.z != 0.f)
                out.push_back(p);
        return out;
    }

    bool parallel_projection() const {
        // True once the active camera of the viewer's first renderer uses parallel projection,
        // which is how the orthogonal switch shows in the view.
        return pc->viewer->getRenderWindow()->GetRenderers()->GetFirstRenderer()->GetActiveCamera()
                   ->GetParallelProjection() != 0;
    }

    void frame() {
        // Feeds a scan built by the scene fixture through the window's own data signal, then lets
        // pending events run so the frame is drawn before the checks.
        emit win->send_main_data(qiv_test::make_scan_scene(32, 192, 2));
        QCoreApplication::processEvents();
    }

private slots:
    void initTestCase() { qiv_test::install_strict_message_handler(); }

    void init() {
        // Run before the window is built, so each test's window reads the same stored settings.
        qiv_test::fresh_settings();
        win = std::make_unique<MainWindow>();
        // Any warning box fails the test: QFAIL records the failure and returns from the lambda.
        win->show_warning = [](QWidget*, const QString& t, const QString& m) {
            QFAIL(qPrintable("unexpected warning: " + t + " " + m));
        };
        win->show();
        // Waits until the window is on screen, since the 3-D view draws into it.
        QVERIFY(QTest::qWaitForWindowExposed(win.get()));
        panel = win->user_panel();
        pc = win->pointcloud_view();
        img = win->image_view();
        // All three come from the window; a null one would end this test here.
        QVERIFY(panel && pc && img);
    }
    void cleanup() {
        // Null when init stopped before reading the panel; otherwise the open dialogs are hidden
        // before the window is destroyed.
        if (panel)
            panel->get_tool_close_all();
        win.reset();
    }

    // Untouched Apply puts the start values into the viewer, whatever it held.
    void pointcloud_defaults_reach_the_viewer() {
        // Poisoned viewer members: each differs from what the untouched form applies, so every
        // check below proves that Apply reached that member.
        pc->point_color = 0;
        pc->point_size = 9;
        pc->max_distance = 1;
        pc->min_distance = 0.5;
        pc->orthogonal = true;
        pc->echo_enable = {false, true, true, true};
        auto* dlg = open("btn_pointcloud", panel->pointcloud_dialog);
        QVERIFY(dlg);
        apply(dlg);
        QCOMPARE(pc->point_color, 6);
        QCOMPARE(pc->point_size, 2.0);
        QCOMPARE(pc->max_distance, 200.0);
        QCOMPARE(pc->min_distance, 0.0);
        QCOMPARE(pc->orthogonal, false);
        QCOMPARE(pc->echo_enable.enable1, true);
        QCOMPARE(pc->echo_enable.enable2, false);
        QCOMPARE(pc->echo_enable.enable3, false);
        QCOMPARE(pc->echo_enable.enable4, false);
    }

    // Colour, distance window and echoes change the next frame's cloud.
    void pointcloud_change_shows_in_the_next_frame() {
        auto* dlg = open("btn_pointcloud", panel->pointcloud_dialog);
        QVERIFY(dlg);
        frame();
        // Counted with the start window of 0 to 200, so later narrowing must lower it.
        const size_t before = drawn().size();
        QVERIFY(before > 0);

        child<QComboBox>(dlg, "tg_PointColor")->setCurrentIndex(menu_pointcloud::RED);
        dlg_test::type_into(child<QDoubleSpinBox>(dlg, "sb_MaxDistance"), "14");
        dlg_test::type_into(child<QDoubleSpinBox>(dlg, "sb_PointSize"), "4");
        dlg_test::click_check(child<QCheckBox>(dlg, "cb_Orthogonal"));
        apply(dlg);
        // The viewer members change at Apply time, before any frame is drawn.
        QCOMPARE(pc->point_color, int(menu_pointcloud::RED));
        QCOMPARE(pc->max_distance, 14.0);
        QCOMPARE(pc->point_size, 4.0);
        QCOMPARE(pc->orthogonal, true);

        // The camera, unlike the members, changes only when the next frame is drawn.
        QVERIFY(!parallel_projection());
        frame();
        QVERIFY(parallel_projection());
        const auto near = drawn();
        QVERIFY(!near.empty());
        // Narrowing to 14 leaves fewer points, yet some remain.
        QVERIFY(near.size() < before);
        for (const auto& p : near) {
            // Each drawn point lies within 14 of the origin, with 1e-3 for rounding.
            QVERIFY(std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z) <= 14.0 + 1e-3);
            // The red mode paints every drawn point pure red: 255, 0, 0.
            QCOMPARE(int(p.r), 255);
            QCOMPARE(int(p.g), 0);
            QCOMPARE(int(p.b), 0);
        }

        // The second echo, switched on from the echo row, adds points.
        emit panel->send_tool_multi_echo_en(true);
        // Widened back to 200, so the echo comparison below is not cut by the distance window.
        dlg_test::type_into(child<QDoubleSpinBox>(dlg, "sb_MaxDistance"), "200");
        apply(dlg);
        frame();
        // Counted with the first echo alone, after Apply and a new frame.
        const size_t first_only = drawn().size();
        dlg_test::click_check(child<QCheckBox>(dlg, "cb_2nd"));
        apply(dlg);
        QCOMPARE(pc->echo_enable.enable2, true);
        frame();
        // The second echo's points add to the first's in the next frame.
        QVERIFY(drawn().size() > first_only);
    }

    void image_defaults_and_change_reach_the_viewer() {
        // Poisoned image viewer members, each set away from what the start form applies.
        img->max_val_depth = -1;
        img->auto_norm_intensity = false;
        img->hist_mode_intensity = false;
        img->echo_depth = 1;
        auto* dlg = open("btn_image", panel->image_dialog);
        QVERIFY(dlg);
        apply(dlg);
        // The untouched form applies echo 0 to both the depth and intensity pictures.
        QCOMPARE(img->echo_depth, 0);
        QCOMPARE(img->echo_intensity, 0);
        QCOMPARE(img->auto_norm_ambient, false);
        QCOMPARE(img->auto_norm_depth, false);
        QCOMPARE(img->auto_norm_intensity, true);
        QCOMPARE(img->min_val_ambient, 0.0);
        QCOMPARE(img->min_val_depth, 0.0);
        QCOMPARE(img->min_val_intensity, 0.0);
        QCOMPARE(img->max_val_ambient, 5000.0);
        QCOMPARE(img->max_val_depth, 50000.0);
        QCOMPARE(img->max_val_intensity, 3000.0);
        QCOMPARE(img->hist_mode_ambient, false);
        QCOMPARE(img->hist_mode_depth, false);
        QCOMPARE(img->hist_mode_intensity, true);
        QCOMPARE(img->grey_mode_ambient, false);
        QCOMPARE(img->grey_mode_depth, false);
        QCOMPARE(img->grey_mode_intensity, false);

        // Grey on the depth picture: the next frame's depth picture has no hue,
        // the others keep their colours.
        frame();
        // A picture has no hue when its three channels agree at every pixel; split() assumes a
        // three-channel picture.
        auto hueless = [](const cv::Mat& m) {
            std::vector<cv::Mat> ch;
            cv::split(m, ch);
            return cv::countNonZero(ch[0] != ch[1]) == 0 && cv::countNonZero(ch[1] != ch[2]) == 0;
        };
        QVERIFY(!img->depth_img.empty());
        // Before the change the depth picture is in colour.
        QVERIFY(!hueless(img->depth_img));
        // Selects the depth record, so the grey box and the maximum below edit only depth.
        child<QComboBox>(dlg, "tg_image_type")->setCurrentIndex(image_setting_t::DEPTH);
        dlg_test::click_check(child<QCheckBox>(dlg, "cb_grey"));
        dlg_test::type_into(child<QDoubleSpinBox>(dlg, "sb_max_val"), "20000");
        apply(dlg);
        QCOMPARE(img->grey_mode_depth, true);
        QCOMPARE(img->max_val_depth, 20000.0);
        // The intensity entries keep their values: Apply changes only the selected picture.
        QCOMPARE(img->grey_mode_intensity, false);
        QCOMPARE(img->max_val_intensity, 3000.0);
        frame();
        QVERIFY(hueless(img->depth_img));
        // The intensity picture keeps its colours in the same frame.
        QVERIFY(!hueless(img->intensity_img));
    }

    void grid_on_and_off_reaches_the_view() {
        // Poisoned, so the 10.0 below must come from Apply.
        pc->grid_size = -1;
        auto* dlg = open("btn_grid", panel->grid_dialog);
        QVERIFY(dlg);
        apply(dlg);
        QCOMPARE(pc->grid_size, 10.0);
        QCOMPARE(pc->grid_max_distance, 50.0);
        QCOMPARE(pc->grid_font_size, 0.5);
        // The grid starts off, so the view holds no grid items of either kind.
        QVERIFY(pc->grid_ids_cartesian.empty() && pc->grid_ids_polar.empty());

        dlg_test::click_check(child<QCheckBox>(dlg, "cb_grid_enable"));
        dlg_test::type_into(child<QSpinBox>(dlg, "sb_grid_size"), "5");
        apply(dlg);
        QCOMPARE(pc->grid_size, 5.0);
        // Either kind of grid may be drawn; the check accepts both.
        QVERIFY(!pc->grid_ids_cartesian.empty() || !pc->grid_ids_polar.empty());

        dlg_test::click_check(child<QCheckBox>(dlg, "cb_grid_enable"));
        apply(dlg);
        // Unchecking and applying removes every grid item again.
        QVERIFY(pc->grid_ids_cartesian.empty() && pc->grid_ids_polar.empty());
    }

    // Help > About brings up the about box; its links open through its opener.
    void about_from_the_help_menu() {
        // Found by object name, as a menu click would trigger it.
        auto* about_action = win->findChild<QAction*>(QStringLiteral("act_about_qiv_studio"));
        QVERIFY(about_action);
        about_action->trigger();
        menu_help* about = nullptr;
        // The about box is a separate top-level window, so it is looked up among all of them; only
        // a visible one counts.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* h = qobject_cast<menu_help*>(w); h && h->isVisible())
                about = h;
        QVERIFY(about);
        // Unlike the settings dialogs, the about box blocks nothing.
        QCOMPARE(about->windowModality(), Qt::NonModal);
        QList<QUrl> opened;
        // The opener seam records each link instead of opening it and reports success.
        about->open_url = [&](const QUrl& url) {
            opened << url;
            return true;
        };
        // Emitting the label's signal stands in for a click on that link.
        emit child<QLabel>(about, "lel_link2")->linkActivated(QString::fromLatin1(menu_help::kSdkUrl));
        QCOMPARE(opened, QList<QUrl>{QUrl(QString::fromLatin1(menu_help::kSdkUrl))});
        about->close();
    }
};

int main(int argc, char** argv) {
    // Called before the QApplication exists, which is why this file has its own main instead of
    // QTEST_MAIN.
    viewer_pointcloud::prepare_surface_format();
    QApplication app(argc, argv);
    TestDialogSettingsRoad test;
    // Runs the test object with the command-line options QTest understands.
    return QTest::qExec(&test, argc, argv);
}

#include "test_dialog_settings_road.moc"
