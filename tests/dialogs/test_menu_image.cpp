// Image settings dialog: per-kind values, reloading on kind change, Apply.
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "dialog_test_util.h"
#include "menu_image.h"
#include "qiv_test_support.h"

using dlg_test::child;

namespace {

// Looks up each control of the image form once by object name; a pointer stays null when no child
// has that name, which complete() reports.
struct Form {
    QComboBox* type;
    QCheckBox* auto_norm;
    QDoubleSpinBox* min_val;
    QDoubleSpinBox* max_val;
    QCheckBox* hist;
    QCheckBox* grey;
    QPushButton* apply;

    explicit Form(QWidget* dlg)
        : type(child<QComboBox>(dlg, "tg_image_type")),
          auto_norm(child<QCheckBox>(dlg, "cb_auto_normal")),
          min_val(child<QDoubleSpinBox>(dlg, "sb_min_val")),
          max_val(child<QDoubleSpinBox>(dlg, "sb_max_val")),
          hist(child<QCheckBox>(dlg, "cb_hist_equal")),
          grey(child<QCheckBox>(dlg, "cb_grey")),
          apply(child<QPushButton>(dlg, "btn_apply")) {}

    // True only when all seven controls were found; the tests check this before dereferencing any
    // member.
    bool complete() const { return type && auto_norm && min_val && max_val && hist && grey && apply; }

    // What the form shows now, as a settings set (echo_index is not on the form).
    image_type_setting_t shown() const {
        // echo_index is always 0 here, so a comparison against a record whose echo_index differs
        // has to set it first, as the apply test does.
        return {auto_norm->isChecked(), min_val->value(), max_val->value(), hist->isChecked(), grey->isChecked(), 0};
    }
};

// Compares every field, the doubles exactly; this holds because the tests only use whole numbers
// that were either typed or left at their defaults.
bool same(const image_type_setting_t& a, const image_type_setting_t& b) {
    return a.auto_norm == b.auto_norm && a.min_val == b.min_val && a.max_val == b.max_val &&
           a.hist_equal == b.hist_equal && a.grey == b.grey && a.echo_index == b.echo_index;
}

// Renders a settings set as one readable line for failure messages, in the same field order as the
// constructor lists.
QByteArray describe(const image_type_setting_t& s) {
    return QStringLiteral("{auto %1, min %2, max %3, hist %4, grey %5, echo %6}")
        .arg(s.auto_norm)
        .arg(s.min_val)
        .arg(s.max_val)
        .arg(s.hist_equal)
        .arg(s.grey)
        .arg(s.echo_index)
        .toLatin1();
}

// Start values for each kind; only intensity begins with auto normalization and histogram
// equalization on, and the maxima differ per kind.
const image_type_setting_t kAmbient{false, 0, 5000, false, false, 0};
const image_type_setting_t kDepth{false, 0, 50000, false, false, 0};
const image_type_setting_t kIntensity{true, 0, 3000, true, false, 0};

}  // namespace

// Verifies two settings sets are equal, and on failure prints both through describe so the
// differing field is visible.
#define COMPARE_SET(actual, expected) \
    QVERIFY2(same((actual), (expected)), describe(actual) + " != " + describe(expected))

class TestMenuImage : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { qiv_test::install_strict_message_handler(); }

    void window_and_form() {
        menu_image dlg;
        QCOMPARE(dlg.windowTitle(), QStringLiteral("ZQ Image Setting"));
        // Unlike the about box, this dialog blocks the rest of the application while it is shown.
        QCOMPARE(dlg.windowModality(), Qt::ApplicationModal);
        QVERIFY(dlg.isWindow());
        QCOMPARE(dlg.font().family(), QStringLiteral("Arial"));
        Form f(&dlg);
        QVERIFY(f.complete());
        QCOMPARE(f.type->count(), 3);
        QCOMPARE(f.type->itemText(0), QStringLiteral("Ambient Image"));
        QCOMPARE(f.type->itemText(1), QStringLiteral("Depth Image"));
        QCOMPARE(f.type->itemText(2), QStringLiteral("Intensity Image"));
        QCOMPARE(f.type->currentIndex(), 0);
        QCOMPARE(f.auto_norm->text(), QStringLiteral("Auto Normalization"));
        QCOMPARE(f.hist->text(), QStringLiteral("Histogram Equalization"));
        QCOMPARE(f.grey->text(), QStringLiteral("Grey"));
        QCOMPARE(f.apply->text(), QStringLiteral("Apply"));
        QCOMPARE(child<QLabel>(&dlg, "lel_image_type")->text(), QStringLiteral("Image Type"));
        QCOMPARE(child<QLabel>(&dlg, "lel_min_val")->text(), QStringLiteral("Min Value"));
        QCOMPARE(child<QLabel>(&dlg, "lel_max_val")->text(), QStringLiteral("Max Value"));
        // Both limits take whole numbers from 0 to 1000000 in steps of 1, centred in their boxes.
        for (QDoubleSpinBox* sb : {f.min_val, f.max_val}) {
            QCOMPARE(sb->decimals(), 0);
            QCOMPARE(sb->minimum(), 0.0);
            QCOMPARE(sb->maximum(), 1000000.0);
            QCOMPARE(sb->singleStep(), 1.0);
            QCOMPARE(sb->alignment() & Qt::AlignHCenter, Qt::AlignHCenter);
        }
        // The form starts on the ambient values.
        COMPARE_SET(f.shown(), kAmbient);
    }

    // Apply untouched: every kind keeps its own start values, and the record
    // matches a default-constructed one.
    void apply_without_changes_delivers_defaults() {
        menu_image dlg;
        // The spy records each emission; its first argument must be true.
        QSignalSpy spy(&dlg, &menu_image::send_menu_image);
        dlg.show();
        QTest::mouseClick(Form(&dlg).apply, Qt::LeftButton);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toBool(), true);
        COMPARE_SET(dlg.setting.ambient, kAmbient);
        COMPARE_SET(dlg.setting.depth, kDepth);
        COMPARE_SET(dlg.setting.intensity, kIntensity);
        // A default-constructed record already holds the same start values, so a copy taken before
        // any Apply agrees with the form.
        const image_setting_t fresh;
        COMPARE_SET(fresh.ambient, kAmbient);
        COMPARE_SET(fresh.depth, kDepth);
        COMPARE_SET(fresh.intensity, kIntensity);
        QVERIFY(dlg.isVisible());
    }

    // Switching the kind reloads the form from that kind's applied values and
    // drops unapplied edits.
    void kind_change_reloads_and_drops_unapplied_edits() {
        menu_image dlg;
        dlg.show();
        Form f(&dlg);
        // Index 1 is the depth kind, so the form reloads the depth start values.
        f.type->setCurrentIndex(1);
        COMPARE_SET(f.shown(), kDepth);
        // These edits are typed and clicked but never applied.
        dlg_test::type_into(f.max_val, "1234");
        dlg_test::click_check(f.grey);
        QCOMPARE(f.max_val->value(), 1234.0);

        // Moving away to intensity and back to depth reloads depth from the record, so the typed
        // 1234 and the grey tick are gone and the record is unchanged.
        f.type->setCurrentIndex(2);
        COMPARE_SET(f.shown(), kIntensity);
        f.type->setCurrentIndex(1);
        COMPARE_SET(f.shown(), kDepth);
        COMPARE_SET(dlg.setting.depth, kDepth);
    }

    // Apply stores the form into the selected kind only.
    void apply_changes_only_the_selected_kind_data() {
        QTest::addColumn<int>("kind");
        QTest::newRow("ambient") << 0;
        QTest::newRow("depth") << 1;
        QTest::newRow("intensity") << 2;
    }
    void apply_changes_only_the_selected_kind() {
        QFETCH(int, kind);
        menu_image dlg;
        QSignalSpy spy(&dlg, &menu_image::send_menu_image);
        dlg.show();
        Form f(&dlg);
        f.type->setCurrentIndex(kind);
        // Set on the record after the kind is chosen, because the form never shows or writes this
        // field.
        dlg.setting.of(kind).echo_index = 1;  // not on the form: must survive Apply

        // Capturing the shown values first lets the expectation flip each checkbox relative to its
        // start, whichever kind the row selects.
        const image_type_setting_t before = f.shown();
        dlg_test::click_check(f.auto_norm);
        dlg_test::type_into(f.min_val, "700");      // a minimum above the maximum is kept
        dlg_test::type_into(f.max_val, "600");
        dlg_test::click_check(f.hist);
        dlg_test::click_check(f.grey);
        QTest::mouseClick(f.apply, Qt::LeftButton);

        QCOMPARE(spy.count(), 1);
        // For example, with kind 2 (intensity) the expectation is auto off, 700, 600, hist off,
        // grey on and echo 1, while the other two kinds must keep their defaults.
        const image_type_setting_t expected{!before.auto_norm, 700, 600, !before.hist_equal, !before.grey, 1};
        const image_type_setting_t defaults[3] = {kAmbient, kDepth, kIntensity};
        for (int k = 0; k < 3; ++k)
            COMPARE_SET(dlg.setting.of(k), k == kind ? expected : defaults[k]);

        // The applied values come back when the kind is chosen again.
        f.type->setCurrentIndex((kind + 1) % 3);
        f.type->setCurrentIndex(kind);
        image_type_setting_t shown = f.shown();
        // shown() always reports echo 0, so the stored 1 is put back before comparing.
        shown.echo_index = 1;
        COMPARE_SET(shown, expected);
    }

    // Several Applies on different kinds accumulate.
    void applies_on_each_kind_accumulate() {
        menu_image dlg;
        dlg.show();
        Form f(&dlg);
        const double maxima[3] = {111, 222, 333};
        // Applying out of index order (2, 0, 1) shows that each Apply writes only the current
        // kind's maximum, e.g. kind 0 ends with 111.
        for (int k : {2, 0, 1}) {
            f.type->setCurrentIndex(k);
            dlg_test::type_into(f.max_val, QString::number(maxima[k]));
            QTest::mouseClick(f.apply, Qt::LeftButton);
        }
        for (int k = 0; k < 3; ++k)
            QCOMPARE(dlg.setting.of(k).max_val, maxima[k]);
    }

    // Typed text that leaves the range is refused (the previous value stays,
    // or the keys beyond the limit are dropped).
    void spin_box_limits_data() {
        // For "1000001" the first six keys give 100000, and the seventh would make 1000001, beyond
        // the maximum, so it is dropped; "12.7" keeps only the whole part, 12.
        QTest::addColumn<QString>("typed");
        QTest::addColumn<double>("value");
        QTest::newRow("1000000") << "1000000" << 1000000.0;
        QTest::newRow("above limit") << "1000001" << 100000.0;
        QTest::newRow("whole only") << "12.7" << 12.0;
        QTest::newRow("no sign") << "-5" << 77.0;
        QTest::newRow("zero") << "0" << 0.0;
    }
    void spin_box_limits() {
        QFETCH(QString, typed);
        QFETCH(double, value);
        menu_image dlg;
        dlg.show();
        Form f(&dlg);
        for (QDoubleSpinBox* sb : {f.min_val, f.max_val}) {
            // A known previous value of 77 is what the refused row "-5" must leave in place.
            sb->setValue(77);
            dlg_test::type_into(sb, typed);
            QCOMPARE(sb->value(), value);
        }
        // The form is still on the ambient kind (index 0), so both typed values land in the
        // ambient record.
        QTest::mouseClick(f.apply, Qt::LeftButton);
        QCOMPARE(dlg.setting.ambient.min_val, value);
        QCOMPARE(dlg.setting.ambient.max_val, value);
    }

    // Closing hides; the form still shows the edits when it comes back.
    void close_and_reopen_keeps_unapplied_edits() {
        menu_image dlg;
        dlg.show();
        Form f(&dlg);
        f.type->setCurrentIndex(2);
        dlg_test::type_into(f.min_val, "42");
        dlg_test::click_check(f.grey);
        // close() returns true and hides the dialog, but the same object and its form survive, so
        // show() brings back the unapplied edits.
        QVERIFY(dlg.close());
        QVERIFY(!dlg.isVisible());
        dlg.show();
        QCOMPARE(f.type->currentIndex(), 2);
        QCOMPARE(f.min_val->value(), 42.0);
        QVERIFY(f.grey->isChecked());
        // Nothing was applied, so the intensity record keeps its start values.
        COMPARE_SET(dlg.setting.intensity, kIntensity);
    }

    // of() returns a reference to the field for each named index; -1 and 3, both outside the three
    // kinds, fall back to the ambient record.
    void of_maps_every_index() {
        image_setting_t s;
        QCOMPARE(&s.of(image_setting_t::AMBIENT), &s.ambient);
        QCOMPARE(&s.of(image_setting_t::DEPTH), &s.depth);
        QCOMPARE(&s.of(image_setting_t::INTENSITY), &s.intensity);
        QCOMPARE(&s.of(-1), &s.ambient);
        QCOMPARE(&s.of(3), &s.ambient);
    }
};

QTEST_MAIN(TestMenuImage)
#include "test_menu_image.moc"
