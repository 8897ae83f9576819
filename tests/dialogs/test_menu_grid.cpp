// Grid settings dialog: defaults, Apply, limits and steps, hiding.
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>

#include "dialog_test_util.h"
#include "menu_grid.h"
#include "qiv_test_support.h"

using dlg_test::child;

class TestMenuGrid : public QObject {
    Q_OBJECT

private slots:
    // Installed in initTestCase, so it is in place before every test function below runs.
    void initTestCase() { qiv_test::install_strict_message_handler(); }

    void window_and_form() {
        menu_grid dlg;
        QCOMPARE(dlg.windowTitle(), QStringLiteral("ZQ Grid Setting"));
        QCOMPARE(dlg.windowModality(), Qt::ApplicationModal);
        QVERIFY(dlg.isWindow());
        QCOMPARE(dlg.font().family(), QStringLiteral("Arial"));
        QCOMPARE(child<QCheckBox>(&dlg, "cb_grid_enable")->text(), QStringLiteral("Grid Enable"));
        QVERIFY(!child<QCheckBox>(&dlg, "cb_grid_enable")->isChecked());
        QCOMPARE(child<QLabel>(&dlg, "lel_grid_size")->text(), QStringLiteral("Grid Size [m]"));
        QCOMPARE(child<QLabel>(&dlg, "lel_max_dist")->text(), QStringLiteral("Grid Max Distance [m]"));
        QCOMPARE(child<QLabel>(&dlg, "lel_font_size")->text(), QStringLiteral("Font Size (0~1)"));
        QCOMPARE(child<QPushButton>(&dlg, "btn_apply")->text(), QStringLiteral("Apply"));

        // Both integer spin boxes share one shape of check (minimum, maximum, step, start value),
        // so a table drives them; the font box is a QDoubleSpinBox and is checked on its own after
        // the loop.
        struct Row {
            const char* name;
            int lo, hi, step, start;
        } rows[] = {{"sb_grid_size", 1, 500, 1, 10}, {"sb_max_dist", 1, 5000, 10, 50}};
        for (const Row& r : rows) {
            auto* sb = child<QSpinBox>(&dlg, r.name);
            QVERIFY2(sb, r.name);
            QCOMPARE(sb->minimum(), r.lo);
            QCOMPARE(sb->maximum(), r.hi);
            QCOMPARE(sb->singleStep(), r.step);
            QCOMPARE(sb->value(), r.start);
            // Masking keeps only the horizontal bits, so the check still passes if a vertical
            // alignment flag is also set.
            QCOMPARE(sb->alignment() & Qt::AlignHCenter, Qt::AlignHCenter);
        }
        auto* font = child<QDoubleSpinBox>(&dlg, "sb_font_size");
        QVERIFY(font);
        QCOMPARE(font->decimals(), 1);
        QCOMPARE(font->minimum(), 0.1);
        QCOMPARE(font->maximum(), 1.0);
        QCOMPARE(font->singleStep(), 0.1);
        QCOMPARE(font->value(), 0.5);
        QCOMPARE(font->alignment() & Qt::AlignHCenter, Qt::AlignHCenter);
    }

    void apply_without_changes_delivers_defaults() {
        menu_grid dlg;
        // grid_enable is set to true while the checkbox starts unchecked, and the numbers are set
        // to -1, so each field only matches after Apply copies the widget value over it.
        dlg.setting = {true, -1, -1, -1};  // poison: Apply must overwrite every field
        QSignalSpy spy(&dlg, &menu_grid::send_menu_grid);
        dlg.show();
        QTest::mouseClick(child<QPushButton>(&dlg, "btn_apply"), Qt::LeftButton);
        QCOMPARE(spy.count(), 1);
        // The first signal argument is true even though grid_enable ends up false, so this
        // argument does not mirror the checkbox.
        QCOMPARE(spy.at(0).at(0).toBool(), true);
        QCOMPARE(dlg.setting.grid_size, 10.0);
        QCOMPARE(dlg.setting.grid_max_distance, 50.0);
        QCOMPARE(dlg.setting.font_size, 0.5);
        QCOMPARE(dlg.setting.grid_enable, false);
        // Apply leaves the dialog open.
        QVERIFY(dlg.isVisible());

        // A default-constructed setting matches the widgets' start values, so an untouched dialog
        // and a fresh setting agree.
        const grid_setting_t fresh;
        QCOMPARE(fresh.grid_size, 10.0);
        QCOMPARE(fresh.grid_max_distance, 50.0);
        QCOMPARE(fresh.font_size, 0.5);
        QCOMPARE(fresh.grid_enable, false);
    }

    void apply_stores_typed_values_data() {
        QTest::addColumn<bool>("enable");
        QTest::addColumn<QString>("size");
        QTest::addColumn<QString>("reach");
        QTest::addColumn<QString>("font");
        QTest::addColumn<double>("size_v");
        QTest::addColumn<double>("reach_v");
        QTest::addColumn<double>("font_v");
        QTest::newRow("grid on") << true << "5" << "100" << "0.8" << 5.0 << 100.0 << 0.8;
        // A size of 500 with a reach of 1 is stored unchanged, so Apply does no cross-field check.
        QTest::newRow("spacing beyond reach kept") << true << "500" << "1" << "1.0" << 500.0 << 1.0 << 1.0;
        QTest::newRow("off still sends values") << false << "20" << "1234" << "0.1" << 20.0 << 1234.0 << 0.1;
        // The spin boxes refuse keystrokes that would break their limits: "5001" stops at 500,
        // "50001" stops at 5000, and the one-decimal font box keeps its 0.5 start.
        QTest::newRow("limits refuse extra digits") << true << "5001" << "50001" << "0.05" << 500.0 << 5000.0 << 0.5;
        // The integer boxes refuse the dot, so "2.5" becomes 25 and "3.9" becomes 39.
        QTest::newRow("whole metres only") << false << "2.5" << "3.9" << "0.3" << 25.0 << 39.0 << 0.3;
    }
    void apply_stores_typed_values() {
        QFETCH(bool, enable);
        QFETCH(QString, size);
        QFETCH(QString, reach);
        QFETCH(QString, font);
        QFETCH(double, size_v);
        QFETCH(double, reach_v);
        QFETCH(double, font_v);
        menu_grid dlg;
        QSignalSpy spy(&dlg, &menu_grid::send_menu_grid);
        dlg.show();
        // The checkbox starts unchecked, so it is clicked only for rows that enable the grid.
        if (enable)
            dlg_test::click_check(child<QCheckBox>(&dlg, "cb_grid_enable"));
        dlg_test::type_into(child<QSpinBox>(&dlg, "sb_grid_size"), size);
        dlg_test::type_into(child<QSpinBox>(&dlg, "sb_max_dist"), reach);
        dlg_test::type_into(child<QDoubleSpinBox>(&dlg, "sb_font_size"), font);
        // Typing alone emits nothing; only Apply sends the signal.
        QCOMPARE(spy.count(), 0);
        QTest::mouseClick(child<QPushButton>(&dlg, "btn_apply"), Qt::LeftButton);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(dlg.setting.grid_enable, enable);
        QCOMPARE(dlg.setting.grid_size, size_v);
        QCOMPARE(dlg.setting.grid_max_distance, reach_v);
        QCOMPARE(dlg.setting.font_size, font_v);
    }

    // The reach steps by 10 from the arrows, within its range.
    void arrows_step_and_stop_at_range_ends() {
        menu_grid dlg;
        dlg.show();
        auto* reach = child<QSpinBox>(&dlg, "sb_max_dist");
        // Start 50 plus a step of 10 gives 60.
        QTest::keyClick(reach, Qt::Key_Up);
        QCOMPARE(reach->value(), 60);
        // From 4995 a step of 10 would give 5005, which is clamped to the maximum of 5000.
        reach->setValue(4995);
        QTest::keyClick(reach, Qt::Key_Up);
        QCOMPARE(reach->value(), 5000);
        // From 5 a step down would give -5, which is clamped to the minimum of 1.
        reach->setValue(5);
        QTest::keyClick(reach, Qt::Key_Down);
        QCOMPARE(reach->value(), 1);

        auto* font = child<QDoubleSpinBox>(&dlg, "sb_font_size");
        // From 0.5, the box reaches 1.0 after five steps, and the other five presses leave it
        // there; twenty presses down then stop at 0.1.
        for (int i = 0; i < 10; ++i)
            QTest::keyClick(font, Qt::Key_Up);
        QCOMPARE(font->value(), 1.0);
        for (int i = 0; i < 20; ++i)
            QTest::keyClick(font, Qt::Key_Down);
        QCOMPARE(font->value(), 0.1);
    }

    void close_and_reopen_keeps_unapplied_edits() {
        menu_grid dlg;
        dlg.show();
        dlg_test::click_check(child<QCheckBox>(&dlg, "cb_grid_enable"));
        QTest::mouseClick(child<QPushButton>(&dlg, "btn_apply"), Qt::LeftButton);
        dlg_test::type_into(child<QSpinBox>(&dlg, "sb_grid_size"), "7");
        // Closing only hides the dialog. The widgets keep the unapplied 7, while setting still
        // holds the applied size of 10 and the applied enable flag.
        QVERIFY(dlg.close());
        QVERIFY(!dlg.isVisible());
        dlg.show();
        QCOMPARE(child<QSpinBox>(&dlg, "sb_grid_size")->value(), 7);
        QVERIFY(child<QCheckBox>(&dlg, "cb_grid_enable")->isChecked());
        QCOMPARE(dlg.setting.grid_size, 10.0);
        QCOMPARE(dlg.setting.grid_enable, true);
    }
};

// QTEST_MAIN creates the application and runs each private slot. The moc include is needed because
// the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestMenuGrid)
#include "test_menu_grid.moc"
