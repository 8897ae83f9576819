// Point-cloud settings dialog: defaults, Apply, limits, echo row, hiding.
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "dialog_test_util.h"
#include "menu_pointcloud.h"
#include "qiv_test_support.h"

using dlg_test::child;

// Each slot builds its own point-cloud dialog, so edits and applied values never carry over
// between cases.
class TestMenuPointcloud : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { qiv_test::install_strict_message_handler(); }

    void window_and_form() {
        menu_pointcloud dlg;
        QCOMPARE(dlg.windowTitle(), QStringLiteral("ZQ Point-Cloud Setting"));
        QCOMPARE(dlg.windowModality(), Qt::ApplicationModal);
        QVERIFY(dlg.isWindow());
        // With no parent, the dialog is its own top-level window.
        QVERIFY(dlg.parent() == nullptr);
        QCOMPARE(dlg.font().family(), QStringLiteral("Arial"));
        QCOMPARE(dlg.font().pointSize(), 10);
        QVERIFY(!dlg.isVisible());

        auto* color = child<QComboBox>(&dlg, "tg_PointColor");
        QVERIFY(color);
        const QStringList items{"White", "Red", "Green", "Blue", "Ambient", "Depth", "Intensity"};
        QCOMPARE(color->count(), items.size());
        for (int i = 0; i < items.size(); ++i)
            QCOMPARE(color->itemText(i), items[i]);
        // Index 6 is the last entry, "Intensity", which is also the colour mode Apply reports when
        // nothing was changed.
        QCOMPARE(color->currentIndex(), 6);

        // Each pair is an object name and its exact caption; every label must also be bold.
        const std::pair<const char*, const char*> labels[] = {
            {"lel_echo", "Echo"},
            {"lel_PointColor", "Point Color"},
            {"lel_PointSize", "Point Size"},
            {"lel_MinDistance", "Min Distance"},
            {"lel_MaxDistance", "Max Distance"},
            {"lel_Orthogonal", "Orthogonal View"},
        };
        for (const auto& [name, text] : labels) {
            auto* l = child<QLabel>(&dlg, name);
            QVERIFY2(l, name);
            QCOMPARE(l->text(), QString::fromLatin1(text));
            QVERIFY2(l->font().bold(), name);
        }
        QCOMPARE(child<QCheckBox>(&dlg, "cb_1st")->text(), QStringLiteral("1st"));
        QCOMPARE(child<QCheckBox>(&dlg, "cb_2nd")->text(), QStringLiteral("2nd"));
        // The orthogonal checkbox has no text of its own; its caption is the bold label checked
        // above.
        QVERIFY(child<QCheckBox>(&dlg, "cb_Orthogonal")->text().isEmpty());
        QCOMPARE(child<QPushButton>(&dlg, "btn_apply")->text(), QStringLiteral("Apply"));
        for (const char* name : {"sb_PointSize", "sb_MinDistance", "sb_MaxDistance"})
            QCOMPARE(child<QDoubleSpinBox>(&dlg, name)->alignment() & Qt::AlignHCenter, Qt::AlignHCenter);
    }

    // Apply with the form untouched delivers exactly the start values.
    void apply_without_changes_delivers_defaults() {
        menu_pointcloud dlg;
        // Every field starts unlike the defaults, so passing checks below prove that Apply wrote
        // each one.
        dlg.setting = {false, true, true, true, true, -1, -1, -1, -1};  // poison: Apply must overwrite
        dlg.setting.echo3 = dlg.setting.echo4 = false;                  // never edited by the form
        QSignalSpy spy(&dlg, &menu_pointcloud::send_menu_pointcloud);
        dlg.show();
        QTest::mouseClick(child<QPushButton>(&dlg, "btn_apply"), Qt::LeftButton);

        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toBool(), true);
        // The record is read through a reference so each field can be checked directly against the
        // start values.
        const pointcloud_setting_t& s = dlg.setting;
        QCOMPARE(s.color_mode, 6);
        QCOMPARE(s.point_size, 2.0);
        QCOMPARE(s.max_distance, 200.0);
        QCOMPARE(s.min_distance, 0.0);
        QCOMPARE(s.orthogonal, false);
        QCOMPARE(s.echo1, true);
        QCOMPARE(s.echo2, false);
        QCOMPARE(s.echo3, false);
        QCOMPARE(s.echo4, false);
        QVERIFY2(dlg.isVisible(), "Apply keeps the dialog open");
    }

    // The record's own start values match the form's: a copy taken before the
    // first Apply is already sound.
    void record_defaults_match_form() {
        // The record's own start values; the dialog is never shown before its Apply.
        const pointcloud_setting_t fresh;
        menu_pointcloud dlg;
        QTest::mouseClick(child<QPushButton>(&dlg, "btn_apply"), Qt::LeftButton);
        QCOMPARE(dlg.setting.color_mode, fresh.color_mode);
        QCOMPARE(dlg.setting.point_size, fresh.point_size);
        QCOMPARE(dlg.setting.max_distance, fresh.max_distance);
        QCOMPARE(dlg.setting.min_distance, fresh.min_distance);
        QCOMPARE(dlg.setting.orthogonal, fresh.orthogonal);
        QCOMPARE(dlg.setting.echo1, fresh.echo1);
        QCOMPARE(dlg.setting.echo2, fresh.echo2);
    }

    // Edited values reach the record, and only on Apply. A near limit beyond
    // the far limit is not corrected.
    void changed_values_are_stored_on_apply() {
        menu_pointcloud dlg;
        QSignalSpy spy(&dlg, &menu_pointcloud::send_menu_pointcloud);
        dlg.show();
        // Shows the echo row before its boxes are clicked.
        dlg.get_tool_multi_echo_en(true);
        child<QComboBox>(&dlg, "tg_PointColor")->setCurrentIndex(1);
        dlg_test::type_into(child<QDoubleSpinBox>(&dlg, "sb_PointSize"), "5");
        dlg_test::type_into(child<QDoubleSpinBox>(&dlg, "sb_MinDistance"), "150");
        dlg_test::type_into(child<QDoubleSpinBox>(&dlg, "sb_MaxDistance"), "100");
        dlg_test::click_check(child<QCheckBox>(&dlg, "cb_Orthogonal"));
        dlg_test::click_check(child<QCheckBox>(&dlg, "cb_1st"));
        dlg_test::click_check(child<QCheckBox>(&dlg, "cb_2nd"));

        // Editing alone emits nothing and the record still holds the start colour mode.
        QCOMPARE(spy.count(), 0);
        QCOMPARE(dlg.setting.color_mode, 6);  // nothing stored before Apply

        QTest::mouseClick(child<QPushButton>(&dlg, "btn_apply"), Qt::LeftButton);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(dlg.setting.color_mode, 1);
        QCOMPARE(dlg.setting.point_size, 5.0);
        QCOMPARE(dlg.setting.min_distance, 150.0);
        // A near limit of 150 above a far limit of 100 is stored as typed.
        QCOMPARE(dlg.setting.max_distance, 100.0);
        QCOMPARE(dlg.setting.orthogonal, true);
        // echo1 starts ticked and echo2 unticked, so one click on each gives false and true; echo3
        // and echo4 are untouched.
        QCOMPARE(dlg.setting.echo1, false);
        QCOMPARE(dlg.setting.echo2, true);
        QCOMPARE(dlg.setting.echo3, false);
        QCOMPARE(dlg.setting.echo4, false);
    }

    void spin_box_limits_data() {
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<double>("value");
        // Point size: whole numbers 1 to 10 only.
        QTest::newRow("size 7") << "sb_PointSize" << "7" << 7.0;
        QTest::newRow("size 10") << "sb_PointSize" << "10" << 10.0;
        QTest::newRow("size 11 stops at 1") << "sb_PointSize" << "11" << 1.0;
        QTest::newRow("size 0 refused") << "sb_PointSize" << "0" << 2.0;
        QTest::newRow("size 3.5 whole only") << "sb_PointSize" << "3.5" << 3.0;
        // Near limit: 0.00 to 200.00, two decimals.
        QTest::newRow("min 12.34") << "sb_MinDistance" << "12.34" << 12.34;
        QTest::newRow("min 200") << "sb_MinDistance" << "200" << 200.0;
        QTest::newRow("min 201 refused") << "sb_MinDistance" << "201" << 20.0;
        QTest::newRow("min 1.239 two decimals") << "sb_MinDistance" << "1.239" << 1.23;
        // Far limit: 0.00 to 500.00.
        QTest::newRow("max 500") << "sb_MaxDistance" << "500" << 500.0;
        QTest::newRow("max 501 refused") << "sb_MaxDistance" << "501" << 50.0;
        QTest::newRow("max 0") << "sb_MaxDistance" << "0" << 0.0;
    }

    // Typing beyond a range end is refused key by key: what remains is the
    // longest valid prefix.
    void spin_box_limits() {
        QFETCH(QString, box);
        QFETCH(QString, typed);
        QFETCH(double, value);
        menu_pointcloud dlg;
        dlg.show();
        // Object names are ASCII, so the Latin-1 bytes of the row's box name serve as the lookup
        // key.
        auto* sb = child<QDoubleSpinBox>(&dlg, box.toLatin1().constData());
        QVERIFY(sb);
        dlg_test::type_into(sb, typed);
        QCOMPARE(sb->value(), value);
        QTest::mouseClick(child<QPushButton>(&dlg, "btn_apply"), Qt::LeftButton);
        // Maps the row's box name to the record field Apply fills from it.
        const double stored = box == "sb_PointSize"     ? dlg.setting.point_size
                              : box == "sb_MinDistance" ? dlg.setting.min_distance
                                                        : dlg.setting.max_distance;
        QCOMPARE(stored, value);
    }

    void spin_box_ranges_and_steps() {
        menu_pointcloud dlg;
        // Decimals, range, step and start value expected for each box.
        struct Row {
            const char* name;
            int decimals;
            double lo, hi, step, start;
        } rows[] = {
            {"sb_PointSize", 0, 1, 10, 1, 2},
            {"sb_MinDistance", 2, 0, 200, 0.1, 0},
            {"sb_MaxDistance", 2, 0, 500, 0.1, 200},
        };
        for (const Row& r : rows) {
            auto* sb = child<QDoubleSpinBox>(&dlg, r.name);
            QVERIFY2(sb, r.name);
            QCOMPARE(sb->decimals(), r.decimals);
            QCOMPARE(sb->minimum(), r.lo);
            QCOMPARE(sb->maximum(), r.hi);
            QCOMPARE(sb->singleStep(), r.step);
            QCOMPARE(sb->value(), r.start);
            // Values beyond either end are clamped to that end, e.g. 1010 becomes 10 for point
            // size.
            sb->setValue(r.hi + 1000);
            QCOMPARE(sb->value(), r.hi);
            sb->setValue(r.lo - 1000);
            QCOMPARE(sb->value(), r.lo);
        }
        auto* size = child<QDoubleSpinBox>(&dlg, "sb_PointSize");
        // With no decimals 3.4 rounds to 3, and one step of 1 gives 4.
        size->setValue(3.4);
        QCOMPARE(size->value(), 3.0);
        size->stepBy(1);
        QCOMPARE(size->value(), 4.0);
    }

    // The echo row starts hidden, follows get_tool_multi_echo_en, and is read
    // on Apply even while hidden.
    void echo_row_follows_multi_echo_and_is_read_while_hidden() {
        menu_pointcloud dlg;
        dlg.show();
        const char* row[] = {"lel_echo", "cb_1st", "cb_2nd"};
        // True only when all three echo-row widgets match the expected visibility.
        auto row_visible = [&](bool expected) {
            for (const char* name : row)
                if (child<QWidget>(&dlg, name)->isVisible() != expected)
                    return false;
            return true;
        };
        QVERIFY(row_visible(false));
        // The colour choice stays visible, so hiding affects the echo row only.
        auto* others = child<QWidget>(&dlg, "tg_PointColor");
        QVERIFY(others->isVisible());

        dlg.get_tool_multi_echo_en(true);
        QVERIFY(row_visible(true));
        dlg_test::click_check(child<QCheckBox>(&dlg, "cb_2nd"));
        // Hiding the row after ticking 2nd keeps the tick, and Apply still reads it.
        dlg.get_tool_multi_echo_en(false);
        QVERIFY(row_visible(false));

        QTest::mouseClick(child<QPushButton>(&dlg, "btn_apply"), Qt::LeftButton);
        QCOMPARE(dlg.setting.echo1, true);
        QCOMPARE(dlg.setting.echo2, true);

        // Hidden from the start: the defaults are read.
        menu_pointcloud fresh;
        QTest::mouseClick(child<QPushButton>(&fresh, "btn_apply"), Qt::LeftButton);
        QCOMPARE(fresh.setting.echo1, true);
        QCOMPARE(fresh.setting.echo2, false);
    }

    // Closing hides the window; unapplied edits are still on screen when it
    // comes back, and the record keeps the last applied values.
    void close_and_reopen_keeps_unapplied_edits() {
        // Created on the heap so QPointer can show whether closing deletes the dialog;
        // processEvents lets any deferred deletion run before the check.
        auto* dlg = new menu_pointcloud;
        QPointer<menu_pointcloud> alive(dlg);
        dlg->show();
        child<QComboBox>(dlg, "tg_PointColor")->setCurrentIndex(4);
        // Colour 4 is applied; the distance and colour edits after it stay unapplied.
        QTest::mouseClick(child<QPushButton>(dlg, "btn_apply"), Qt::LeftButton);
        dlg_test::type_into(child<QDoubleSpinBox>(dlg, "sb_MaxDistance"), "123.45");
        child<QComboBox>(dlg, "tg_PointColor")->setCurrentIndex(0);

        QVERIFY(dlg->close());
        QCoreApplication::processEvents();
        QVERIFY(alive);
        QVERIFY(!dlg->isVisible());

        dlg->show();
        QCOMPARE(child<QDoubleSpinBox>(dlg, "sb_MaxDistance")->value(), 123.45);
        QCOMPARE(child<QComboBox>(dlg, "tg_PointColor")->currentIndex(), 0);
        // The record still holds the last applied values, colour 4 and the far limit of 200, not
        // the edits on screen.
        QCOMPARE(dlg->setting.color_mode, 4);
        QCOMPARE(dlg->setting.max_distance, 200.0);
        // No parent owns the dialog, so the test deletes it itself.
        delete dlg;
    }
};

QTEST_MAIN(TestMenuPointcloud)
#include "test_menu_pointcloud.moc"
