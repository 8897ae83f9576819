// The settings dialogs behind the user tool panel: a panel button brings the
// dialog up, Apply copies the dialog's record into the panel's snapshot, and
// the panel's signal finds the snapshot already filled (the main window reads
// it in the slot that signal reaches).
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>

#include "dialog_test_util.h"
#include "menu_grid.h"
#include "menu_image.h"
#include "menu_pointcloud.h"
#include "qiv_test_support.h"
#include "tool_user.h"

using dlg_test::child;

class TestDialogPanelRelay : public QObject {
    Q_OBJECT

    std::unique_ptr<tool_user> panel;

    // Opens a dialog from its panel button, as a user does.
    template <typename Dialog>
    Dialog* open(const char* button, Dialog* dialog) {
        // Goes through the panel's button rather than calling show(), so the button's connection
        // is under test too; a null return means the click left the dialog hidden, and the
        // caller's QVERIFY reports it.
        QTest::mouseClick(child<QPushButton>(panel.get(), button), Qt::LeftButton);
        return dialog->isVisible() ? dialog : nullptr;
    }

private slots:
    // Installed once, before the first init builds a panel.
    void initTestCase() { qiv_test::install_strict_message_handler(); }
    // A new panel for each test, so edits, poisoned snapshots and open dialogs from one test never
    // reach the next.
    void init() { panel = std::make_unique<tool_user>(); }
    // Dropping the panel here means the next init builds its dialogs again from their start
    // values.
    void cleanup() { panel.reset(); }

    void buttons_bring_up_the_modal_dialogs() {
        QVERIFY(open("btn_pointcloud", panel->pointcloud_dialog));
        QVERIFY(open("btn_image", panel->image_dialog));
        QVERIFY(open("btn_grid", panel->grid_dialog));
        // Checked only after all three buttons were clicked: each dialog is its own top-level
        // window, has no Qt parent, and blocks the whole application while it is shown.
        for (QWidget* d : std::initializer_list<QWidget*>{panel->pointcloud_dialog, panel->image_dialog,
                                                          panel->grid_dialog}) {
            QVERIFY(d->isWindow());
            QVERIFY(d->parent() == nullptr);
            QCOMPARE(d->windowModality(), Qt::ApplicationModal);
        }
    }

    void pointcloud_apply_reaches_the_snapshot() {
        auto* dlg = open("btn_pointcloud", panel->pointcloud_dialog);
        QVERIFY(dlg);
        // Poison: values the untouched form never produces, so the checks below pass only if Apply
        // overwrote every field of the snapshot.
        panel->pointcloud_setting = {false, true, true, true, true, -1, -1, -1, -1};  // poison

        std::vector<pointcloud_setting_t> seen;  // the snapshot as the main window would read it
        // The lambda copies the snapshot inside the emit, which proves the panel fills
        // pointcloud_setting before it emits; a copy is kept because the next Apply overwrites the
        // same member.
        connect(panel.get(), &tool_user::send_tool_pointcloud, this, [&](bool enable) {
            QVERIFY(enable);
            seen.push_back(panel->pointcloud_setting);
        });
        QTest::mouseClick(child<QPushButton>(dlg, "btn_apply"), Qt::LeftButton);
        // One Apply, one emit; the untouched form delivers its start values, e.g. colour 6, size
        // 2.0 and a 0.0 to 200.0 distance window with only the first echo on.
        QCOMPARE(seen.size(), size_t(1));
        QCOMPARE(seen[0].color_mode, 6);
        QCOMPARE(seen[0].point_size, 2.0);
        QCOMPARE(seen[0].max_distance, 200.0);
        QCOMPARE(seen[0].min_distance, 0.0);
        QCOMPARE(seen[0].orthogonal, false);
        QCOMPARE(seen[0].echo1, true);
        QCOMPARE(seen[0].echo2, false);
        QCOMPARE(seen[0].echo3, false);
        QCOMPARE(seen[0].echo4, false);

        // A changed value travels; an unapplied one does not.
        child<QComboBox>(dlg, "tg_PointColor")->setCurrentIndex(3);
        dlg_test::type_into(child<QDoubleSpinBox>(dlg, "sb_MaxDistance"), "80");
        dlg_test::click_check(child<QCheckBox>(dlg, "cb_Orthogonal"));
        QTest::mouseClick(child<QPushButton>(dlg, "btn_apply"), Qt::LeftButton);
        // Typed after the second Apply and never applied: the snapshot keeps 2.0, and no third
        // emit happens, as the two-entry count below shows.
        dlg_test::type_into(child<QDoubleSpinBox>(dlg, "sb_PointSize"), "9");
        QCOMPARE(seen.size(), size_t(2));
        QCOMPARE(seen[1].color_mode, 3);
        QCOMPARE(seen[1].max_distance, 80.0);
        QCOMPARE(seen[1].orthogonal, true);
        QCOMPARE(panel->pointcloud_setting.point_size, 2.0);
        // Apply leaves the dialog open.
        QVERIFY(dlg->isVisible());
    }

    // The device's multi-echo setting shows or hides the echo row through the
    // panel; a network change hides it.
    void multi_echo_follows_the_panel() {
        auto* dlg = open("btn_pointcloud", panel->pointcloud_dialog);
        QVERIFY(dlg);
        auto* second = child<QCheckBox>(dlg, "cb_2nd");
        // The echo row stays hidden until the device reports multi-echo.
        QVERIFY(!second->isVisible());
        // Emitting the panel's signal directly plays the main window passing the device's state
        // on; the panel relays it to the dialog.
        emit panel->send_tool_multi_echo_en(true);
        QVERIFY(second->isVisible());
        QVERIFY(child<QWidget>(dlg, "lel_echo")->isVisible());
        // Checked while visible, so the hidden box below still holds a changed value.
        dlg_test::click_check(second);

        std::vector<QString> network(6);
        // Six empty strings are enough: only the call matters here, and it hides the row again.
        panel->get_tool_network_change(network);
        QVERIFY(!second->isVisible());

        // Hidden yet read.
        QSignalSpy spy(panel.get(), &tool_user::send_tool_pointcloud);
        QTest::mouseClick(child<QPushButton>(dlg, "btn_apply"), Qt::LeftButton);
        QCOMPARE(spy.count(), 1);
        // Hiding does not stop Apply from reading the box: the second echo still arrives as true.
        QCOMPARE(panel->pointcloud_setting.echo2, true);
    }

    void image_apply_reaches_the_snapshot() {
        auto* dlg = open("btn_image", panel->image_dialog);
        QVERIFY(dlg);
        std::vector<image_setting_t> seen;
        connect(panel.get(), &tool_user::send_tool_image, this, [&](bool enable) {
            QVERIFY(enable);
            seen.push_back(panel->image_setting);
        });
        // Only one field is poisoned; seeing 50000 again proves Apply copies the whole image
        // record, not just edited parts.
        panel->image_setting.depth.max_val = -1;  // poison
        QTest::mouseClick(child<QPushButton>(dlg, "btn_apply"), Qt::LeftButton);
        QCOMPARE(seen.size(), size_t(1));
        QCOMPARE(seen[0].ambient.max_val, 5000.0);
        QCOMPARE(seen[0].depth.max_val, 50000.0);
        QCOMPARE(seen[0].intensity.max_val, 3000.0);
        QCOMPARE(seen[0].intensity.auto_norm, true);
        QCOMPARE(seen[0].intensity.hist_equal, true);

        // Edit intensity and apply: only intensity changes in the snapshot.
        child<QComboBox>(dlg, "tg_image_type")->setCurrentIndex(2);
        // The combo picks which picture's record the controls edit; with index 2 the edits below
        // land in the intensity entry.
        dlg_test::click_check(child<QCheckBox>(dlg, "cb_auto_normal"));
        dlg_test::type_into(child<QDoubleSpinBox>(dlg, "sb_min_val"), "100");
        dlg_test::click_check(child<QCheckBox>(dlg, "cb_grey"));
        QTest::mouseClick(child<QPushButton>(dlg, "btn_apply"), Qt::LeftButton);
        QCOMPARE(seen.size(), size_t(2));
        // Auto-normalisation was on at start, so one click turns it off.
        QCOMPARE(seen[1].intensity.auto_norm, false);
        QCOMPARE(seen[1].intensity.min_val, 100.0);
        QCOMPARE(seen[1].intensity.grey, true);
        // Ambient and depth keep their start values: edits reach only the picture the combo
        // selected.
        QCOMPARE(seen[1].ambient.max_val, 5000.0);
        QCOMPARE(seen[1].depth.max_val, 50000.0);
        QCOMPARE(seen[1].ambient.grey, false);
    }

    void grid_apply_reaches_the_snapshot() {
        auto* dlg = open("btn_grid", panel->grid_dialog);
        QVERIFY(dlg);
        // Poisoned after the dialog opened, so the first Apply below must overwrite it.
        panel->grid_setting = {true, -1, -1, -1};  // poison
        std::vector<grid_setting_t> seen;
        connect(panel.get(), &tool_user::send_tool_grid, this, [&](bool enable) {
            QVERIFY(enable);
            seen.push_back(panel->grid_setting);
        });
        // The first Apply runs before any edit, so seen[0] holds the start values.
        QTest::mouseClick(child<QPushButton>(dlg, "btn_apply"), Qt::LeftButton);
        dlg_test::click_check(child<QCheckBox>(dlg, "cb_grid_enable"));
        // Typed with Return, then the second Apply sends both the enable flip and 120.
        dlg_test::type_into(child<QSpinBox>(dlg, "sb_max_dist"), "120");
        QTest::mouseClick(child<QPushButton>(dlg, "btn_apply"), Qt::LeftButton);
        QCOMPARE(seen.size(), size_t(2));
        QCOMPARE(seen[0].grid_enable, false);
        QCOMPARE(seen[0].grid_size, 10.0);
        QCOMPARE(seen[0].grid_max_distance, 50.0);
        QCOMPARE(seen[0].font_size, 0.5);
        QCOMPARE(seen[1].grid_enable, true);
        QCOMPARE(seen[1].grid_max_distance, 120.0);
    }

    // Closing from the main window hides the open dialogs; they keep their
    // unapplied edits for the next time.
    void close_all_hides_and_keeps_edits() {
        auto* grid = open("btn_grid", panel->grid_dialog);
        QVERIFY(grid);
        // Edited but never applied.
        dlg_test::type_into(child<QSpinBox>(grid, "sb_grid_size"), "3");
        // Plays the main window closing everything: the grid dialog is hidden.
        panel->get_tool_close_all();
        QVERIFY(!grid->isVisible());
        QVERIFY(open("btn_grid", panel->grid_dialog));
        // The reopened dialog still shows the unapplied 3.
        QCOMPARE(child<QSpinBox>(grid, "sb_grid_size")->value(), 3);
        // The snapshot keeps the applied 10.0, since no Apply ran.
        QCOMPARE(panel->grid_setting.grid_size, 10.0);
    }
};

// Builds the QApplication and runs every private slot in order, with init and cleanup around each.
QTEST_MAIN(TestDialogPanelRelay)
#include "test_dialog_panel_relay.moc"
