// Picture conversion: colour table, JET, normalisation, equalisation, grey
// mode and the raw image wrapping, without any widget.
#include <QtTest>
#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>

#include "image_convert.h"
#include "scene_fixture.h"

using qiv::image_kind;
using qiv::image_settings;

namespace {

// A 1 x n raw intensity image with the given values.
cv::Mat row16(const std::vector<uint16_t>& v) {
    // Allocates a one-row, unsigned 16-bit, single-channel matrix and copies the values in order,
    // so column i holds v[i]; intensity images are built this way throughout.
    cv::Mat m(1, static_cast<int>(v.size()), CV_16UC1);
    for (size_t i = 0; i < v.size(); ++i) m.at<uint16_t>(0, static_cast<int>(i)) = v[i];
    return m;
}
// Same one-row layout with signed 32-bit cells, the type used here for ambient and depth images.
cv::Mat row32(const std::vector<int32_t>& v) {
    cv::Mat m(1, static_cast<int>(v.size()), CV_32SC1);
    for (size_t i = 0; i < v.size(); ++i) m.at<int32_t>(0, static_cast<int>(i)) = v[i];
    return m;
}

// Sets only the manual range bounds; every other setting keeps its default, so each test switches
// on auto_norm, hist_mode or grey_mode itself.
image_settings manual(double lo, double hi) {
    image_settings s;
    s.min_val = lo;
    s.max_val = hi;
    return s;
}

// Classic JET: red, green, blue rise and fall over four quarters.
cv::Vec3b jet_reference(double x) {
    // Clamps a channel strength to 0..1 and rounds it to a byte: 0.5 gives lround(127.5) = 128,
    // and anything at or above 1 gives 255.
    auto ch = [](double v) { return static_cast<uchar>(std::lround(255.0 * std::clamp(v, 0.0, 1.0))); };
    // The channels are returned as red, green, blue, each a clamped tent peaking at x = 0.75, 0.5
    // and 0.25 respectively: x = 0 gives (0, 0, 128) and x = 1 gives (128, 0, 0).
    return {ch(1.5 - std::fabs(4 * x - 3)), ch(1.5 - std::fabs(4 * x - 2)), ch(1.5 - std::fabs(4 * x - 1))};
}

}  // namespace

class TestImageConvert : public QObject {
    Q_OBJECT

private slots:
    // Runs the knot test once for each image kind that goes through the colour table.
    void colour_table_knots_through_the_chain_data() {
        QTest::addColumn<int>("kind");
        QTest::newRow("intensity") << int(image_kind::intensity);
        QTest::newRow("ambient") << int(image_kind::ambient);
    }
    // Range 0..255 maps raw value v to grey v; the picture must carry the
    // table's knots with byte 0 first (red), as the panel shows them.
    void colour_table_knots_through_the_chain() {
        QFETCH(int, kind);
        // With the manual range 0..255 each raw level becomes the same grey, so these levels index
        // the table directly and must land on the listed knots.
        const std::vector<int> levels = {0, 63, 127, 191, 221, 255};
        const cv::Vec3b knots[] = {{3, 18, 107},    {41, 116, 162}, {68, 186, 182},
                                   {183, 255, 113}, {217, 255, 59}, {254, 255, 1}};
        // Ambient input is a signed 32-bit row and intensity input a 16-bit row, matching the
        // types the wrapped buffers have.
        cv::Mat raw = kind == int(image_kind::ambient)
                          ? row32(std::vector<int32_t>(levels.begin(), levels.end()))
                          : row16(std::vector<uint16_t>(levels.begin(), levels.end()));
        image_settings s = manual(0, 255);
        const cv::Mat pic = qiv::make_picture(raw, image_kind(kind), s);
        QCOMPARE(pic.type(), CV_8UC3);
        for (size_t i = 0; i < levels.size(); ++i)
            QCOMPARE(pic.at<cv::Vec3b>(0, static_cast<int>(i)), knots[i]);
    }

    // Between its knots the table stays close to linear (within three steps).
    void colour_table_is_near_linear_between_knots() {
        // The table is a single row of 256 three-byte entries, one per grey level.
        const cv::Mat& lut = qiv::image_colormap();
        QCOMPARE(lut.cols, 256);
        const int knots[] = {0, 63, 127, 191, 221, 255};
        for (int k = 0; k + 1 < 6; ++k) {
            const int a = knots[k], b = knots[k + 1];
            for (int v = a; v <= b; ++v)
                for (int ch = 0; ch < 3; ++ch) {
                    const double la = lut.at<cv::Vec3b>(0, a)[ch], lb = lut.at<cv::Vec3b>(0, b)[ch];
                    // Straight-line interpolation between the two knot colours; for example, level
                    // 95 sits halfway between knots 63 and 127.
                    const double lin = la + (lb - la) * (v - a) / double(b - a);
                    QVERIFY2(std::fabs(lut.at<cv::Vec3b>(0, v)[ch] - lin) <= 3.0,
                             qPrintable(QString("level %1 byte %2").arg(v).arg(ch)));
                }
        }
    }

    // Depth goes through JET in red-green-blue order: dark blue near, dark red far.
    void depth_uses_jet_in_rgb_order() {
        // These raw values over the range 0..255 sample JET at 0, about 0.25, 0.5, 0.75 and 1.
        const std::vector<int32_t> values = {0, 64, 128, 191, 255};
        image_settings s = manual(0, 255);
        const cv::Mat pic = qiv::make_picture(row32(values), image_kind::depth, s);
        for (size_t i = 0; i < values.size(); ++i) {
            const cv::Vec3b got = pic.at<cv::Vec3b>(0, static_cast<int>(i));
            const cv::Vec3b want = jet_reference(values[i] / 255.0);
            // A tolerance of four per channel allows for rounding differences between the
            // converter's JET and this reference.
            for (int ch = 0; ch < 3; ++ch)
                QVERIFY2(std::abs(got[ch] - want[ch]) <= 4,
                         qPrintable(QString("value %1 channel %2: %3 vs %4")
                                        .arg(values[i]).arg(ch).arg(got[ch]).arg(want[ch])));
        }
        // At value 0 the reference gives (0, 0, 128), so byte 2 must be strong and byte 0 zero,
        // confirming red comes first in the picture.
        QVERIFY(pic.at<cv::Vec3b>(0, 0)[2] > 100 && pic.at<cv::Vec3b>(0, 0)[0] == 0);  // blue
        QVERIFY(pic.at<cv::Vec3b>(0, 4)[0] > 100 && pic.at<cv::Vec3b>(0, 4)[2] == 0);  // red
    }

    // Each row lists the range, the inputs, the expected greys and the max_val that
    // normalise_to_8bit leaves in the settings afterwards.
    void normalisation_data() {
        QTest::addColumn<bool>("automatic");
        QTest::addColumn<double>("lo");
        QTest::addColumn<double>("hi");
        QTest::addColumn<QVector<int>>("in");
        QTest::addColumn<QVector<int>>("out");
        QTest::addColumn<double>("max_after");
        // 140 maps to (140 - 100) / (200 - 100) * 255 = 102, and values outside 100..200 clamp to
        // 0 or 255.
        QTest::newRow("user range clamps both ends")
            << false << 100.0 << 200.0 << QVector<int>{50, 100, 140, 200, 250} << QVector<int>{0, 0, 102, 255, 255}
            << 200.0;
        // With lo equal to hi the range is widened to lo..lo+1, and that widened max is written
        // back, so max_after is 1.
        QTest::newRow("equal range behaves as lo..lo+1")
            << false << 0.0 << 0.0 << QVector<int>{0, 1, 2} << QVector<int>{0, 255, 255} << 1.0;
        QTest::newRow("equal non-zero range")
            << false << 7.0 << 7.0 << QVector<int>{6, 7, 8} << QVector<int>{0, 0, 255} << 8.0;
        // A reversed range flips the scale: 25 gives (25 - 100) / (0 - 100) * 255 = 191.25, which
        // is stored as 191.
        QTest::newRow("inverted range inverts")
            << false << 100.0 << 0.0 << QVector<int>{0, 25, 100, 150} << QVector<int>{255, 191, 0, 0} << 0.0;
        // The automatic range comes from the data (10..61), so 20 gives 10 / 51 * 255 = 50; the
        // stored max_val stays at its manual value of 1.
        QTest::newRow("automatic range")
            << true << 0.0 << 1.0 << QVector<int>{10, 20, 61} << QVector<int>{0, 50, 255} << 1.0;
        // A constant image under the automatic range gives every pixel grey 0 rather than dividing
        // by a zero span.
        QTest::newRow("automatic range on a flat image")
            << true << 0.0 << 1.0 << QVector<int>{7, 7, 7} << QVector<int>{0, 0, 0} << 1.0;
    }
    void normalisation() {
        QFETCH(bool, automatic);
        QFETCH(double, lo);
        QFETCH(double, hi);
        QFETCH(QVector<int>, in);
        QFETCH(QVector<int>, out);
        QFETCH(double, max_after);
        image_settings s = manual(lo, hi);
        s.auto_norm = automatic;
        cv::Mat grey;
        // The settings object is passed in and may be modified, which is what the max_val check on
        // the last line relies on.
        qiv::normalise_to_8bit(row32(std::vector<int32_t>(in.begin(), in.end())), s, grey);
        QCOMPARE(grey.type(), CV_8UC1);
        for (int i = 0; i < in.size(); ++i) QCOMPARE(int(grey.at<uchar>(0, i)), out[i]);
        QCOMPARE(s.max_val, max_after);
    }

    // Grey mode: three equal channels holding the normalised value, for every kind.
    void grey_mode_gives_equal_channels() {
        const std::vector<int32_t> v = {0, 51, 102, 204, 255};
        // Intensity is fed as 16-bit data and the other kinds as 32-bit data, so each conversion
        // path is exercised in grey mode.
        for (auto kind : {image_kind::ambient, image_kind::depth, image_kind::intensity}) {
            image_settings s = manual(0, 255);
            s.grey_mode = true;
            const cv::Mat raw = kind == image_kind::intensity ? row16(std::vector<uint16_t>(v.begin(), v.end()))
                                                              : row32(v);
            const cv::Mat pic = qiv::make_picture(raw, kind, s);
            for (size_t i = 0; i < v.size(); ++i) {
                const cv::Vec3b px = pic.at<cv::Vec3b>(0, static_cast<int>(i));
                QCOMPARE(px, cv::Vec3b(uchar(v[i]), uchar(v[i]), uchar(v[i])));
            }
        }
    }

    // Equalisation spreads a narrow range over the whole scale.
    void equalisation_spreads_levels() {
        image_settings s = manual(0, 255);
        s.hist_mode = true;
        s.grey_mode = true;
        // Four neighbouring levels under a 0..255 range would give nearly identical greys;
        // equalisation stretches them to 0 and 255 at the ends and clearly separated values
        // between.
        const cv::Mat pic = qiv::make_picture(row32({100, 101, 102, 103}), image_kind::depth, s);
        // Grey mode makes all three channels equal, so reading byte 0 is enough.
        QCOMPARE(int(pic.at<cv::Vec3b>(0, 0)[0]), 0);
        QCOMPARE(int(pic.at<cv::Vec3b>(0, 3)[0]), 255);
        QVERIFY(pic.at<cv::Vec3b>(0, 1)[0] > 60 && pic.at<cv::Vec3b>(0, 2)[0] > 150);
    }

    // The default intensity settings (automatic range, equalisation, colour
    // table) on a flat image: grey 0, the table's first entry.
    void default_intensity_on_flat_image() {
        image_settings s;
        s.auto_norm = true;
        s.hist_mode = true;
        const cv::Mat pic = qiv::make_picture(row16({500, 500, 500}), image_kind::intensity, s);
        // Under the automatic range and equalisation a flat image gives grey 0 in every pixel,
        // which maps to the table's entry for level 0, the same colour as the first knot in the
        // earlier test.
        QCOMPARE(pic.at<cv::Vec3b>(0, 1), cv::Vec3b(3, 18, 107));
    }

    // The scale a picture reports for its legend: the range and colour map it
    // used, and a mapping that gives every raw value exactly the colour its
    // pixels got - also beyond a manual range, inverted, and equalised.
    void colour_scale_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("auto_norm");
        QTest::addColumn<bool>("hist");
        QTest::addColumn<bool>("grey");
        QTest::addColumn<double>("min_val");
        QTest::addColumn<double>("max_val");
        QTest::addColumn<double>("lo");
        QTest::addColumn<double>("hi");
        QTest::addColumn<int>("map");
        // The expected map is held as an int so it can go in a data column; the test compares it
        // against the scale's map field converted to int.
        const int table = qiv::colour_scale::table, jet = qiv::colour_scale::jet, grey = qiv::colour_scale::grey;
        // Raw values 100, 200, ... 800 and 5000.
        QTest::newRow("manual range, a value beyond it")
            << int(image_kind::ambient) << false << false << false << 0.0 << 4000.0 << 0.0 << 4000.0 << table;
        // Under the automatic range the reported lo and hi are the data's minimum and maximum (100
        // and 5000), not the manual fields.
        QTest::newRow("automatic range") << int(image_kind::depth) << true << false << false << 0.0 << 1.0 << 100.0
                                         << 5000.0 << jet;
        // A reversed manual range is reported as given, with lo 900 and hi 100, not swapped.
        QTest::newRow("upside-down manual range")
            << int(image_kind::intensity) << false << false << false << 900.0 << 100.0 << 900.0 << 100.0 << table;
        QTest::newRow("grey map") << int(image_kind::depth) << false << false << true << 0.0 << 1000.0 << 0.0
                                  << 1000.0 << grey;
        QTest::newRow("equalised") << int(image_kind::intensity) << true << true << false << 0.0 << 1.0 << 100.0
                                   << 5000.0 << table;
        QTest::newRow("equalised depth, manual range")
            << int(image_kind::depth) << false << true << false << 0.0 << 2000.0 << 0.0 << 2000.0 << jet;
    }
    void colour_scale() {
        QFETCH(int, kind);
        QFETCH(bool, auto_norm);
        QFETCH(bool, hist);
        QFETCH(bool, grey);
        QFETCH(double, min_val);
        QFETCH(double, max_val);
        QFETCH(double, lo);
        QFETCH(double, hi);
        QFETCH(int, map);
        // 5000 lies outside every manual range used here, which checks that scale_colour clamps
        // the same way the picture does.
        const std::vector<int> values = {100, 200, 300, 400, 500, 600, 700, 800, 5000};
        const cv::Mat raw = image_kind(kind) == image_kind::intensity
                                ? row16(std::vector<uint16_t>(values.begin(), values.end()))
                                : row32(std::vector<int32_t>(values.begin(), values.end()));
        image_settings s = manual(min_val, max_val);
        s.auto_norm = auto_norm;
        s.hist_mode = hist;
        s.grey_mode = grey;
        qiv::colour_scale sc;
        // Passing the scale pointer asks make_picture to fill in the range, map and grey-to-level
        // lookup it actually used.
        const cv::Mat pic = qiv::make_picture(raw, image_kind(kind), s, &sc);
        QVERIFY(sc.valid);
        QCOMPARE(int(sc.kind), kind);
        QCOMPARE(sc.lo, lo);
        QCOMPARE(sc.hi, hi);
        QCOMPARE(int(sc.map), map);
        QCOMPARE(sc.equalised, hist);
        for (size_t i = 0; i < values.size(); ++i) {
            // For every raw value, the legend's colour must match the pixel byte for byte,
            // including in the equalised and inverted cases.
            const auto c = qiv::scale_colour(sc, values[i]);
            QCOMPARE(cv::Vec3b(c[0], c[1], c[2]), pic.at<cv::Vec3b>(0, int(i)));
        }
        // The levels only ever rise with the grey (they fall only for an inverted range's values).
        QVERIFY(std::is_sorted(sc.grey_to_level.begin(), sc.grey_to_level.end()));
        // Without equalisation the lookup from grey to level is the identity, so entry 77 holds
        // 77.
        if (!hist) QCOMPARE(int(sc.grey_to_level[77]), 77);
    }

    // A flat picture under the automatic range: one value, lo == hi, the
    // first colour of the table.
    void colour_scale_of_a_flat_picture() {
        image_settings s;
        s.auto_norm = true;
        s.hist_mode = true;
        qiv::colour_scale sc;
        const cv::Mat pic = qiv::make_picture(row16({500, 500, 500}), image_kind::intensity, s, &sc);
        // A flat picture reports lo equal to hi, both set to the single value, and scale_colour
        // must still reproduce the pixel colour at that value.
        QCOMPARE(sc.lo, 500.0);
        QCOMPARE(sc.hi, 500.0);
        const auto c = qiv::scale_colour(sc, 500);
        QCOMPARE(cv::Vec3b(c[0], c[1], c[2]), pic.at<cv::Vec3b>(0, 1));
    }

    // Wrapping the frame's buffers: widths, no copy, and every unusable source
    // refused instead of read out of bounds.
    void wrapping_raw_sources() {
        // In this scene the ambient image is wrapped with three times the depth width (576 against
        // 192) and four rows.
        auto s = qiv_test::make_scene(4, 192, 2);
        cv::Mat a = qiv::wrap_raw_image(s, image_kind::ambient, 0);
        QCOMPARE(a.cols, 576);
        QCOMPARE(a.rows, 4);
        // Equal data pointers show that the matrix wraps the scene's buffer, so the scene must
        // outlive any matrix returned by wrap_raw_image.
        QCOMPARE(static_cast<const void*>(a.data), static_cast<const void*>(s.ambient_image.data()));
        QCOMPARE(qiv::wrap_raw_image(s, image_kind::depth, 1).cols, 192);
        QCOMPARE(qiv::wrap_raw_image(s, image_kind::intensity, 1).type(), CV_16UC1);
        QCOMPARE(static_cast<const void*>(qiv::wrap_raw_image(s, image_kind::depth, 1).data),
                 static_cast<const void*>(s.depth_image[1].data()));

        auto other = qiv_test::make_scene(3, 100, 1);
        // A scene built with other sizes gives an ambient width equal to that scene's width of
        // 100, not three times it.
        QCOMPARE(qiv::wrap_raw_image(other, image_kind::ambient, 0).cols, 100);

        // An ambient image sent at grid width for a 192-column frame is shown at that width.
        auto narrow = qiv_test::make_scene(4, 192, 1);
        // An ambient buffer holding only rows times 192 values is wrapped 192 columns wide, so the
        // width follows the buffer size.
        narrow.ambient_image.resize(4 * 192);
        QCOMPARE(qiv::wrap_raw_image(narrow, image_kind::ambient, 0).cols, 192);
    }

    void unusable_sources_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("echo");
        // Each damage code breaks one condition the wrapper checks: the buffer length, whether a
        // source exists at all, or the row count.
        QTest::addColumn<int>("damage");  // 0 none, 1 short buffer, 2 no source, 3 zero rows
        QTest::newRow("depth echo past the frame's echoes") << int(image_kind::depth) << 1 << 0;
        QTest::newRow("intensity echo past the frame's echoes") << int(image_kind::intensity) << 2 << 0;
        QTest::newRow("negative echo") << int(image_kind::depth) << -1 << 0;
        QTest::newRow("short depth buffer") << int(image_kind::depth) << 0 << 1;
        QTest::newRow("short intensity buffer") << int(image_kind::intensity) << 0 << 1;
        QTest::newRow("short ambient buffer") << int(image_kind::ambient) << 0 << 1;
        QTest::newRow("no ambient") << int(image_kind::ambient) << 0 << 2;
        QTest::newRow("no depth echo") << int(image_kind::depth) << 0 << 2;
        QTest::newRow("zero rows") << int(image_kind::intensity) << 0 << 3;
    }
    void unusable_sources() {
        QFETCH(int, kind);
        QFETCH(int, echo);
        QFETCH(int, damage);
        // Four rows by ten columns means 40 values per image, so resizing to 39 leaves exactly one
        // value short.
        auto s = qiv_test::make_scene(4, 10, 1);
        if (damage == 1) {
            s.ambient_image.resize(39);
            s.depth_image[0].resize(39);
            s.intensity_image[0].resize(39);
        } else if (damage == 2) {
            s.ambient_image.clear();
            s.depth_image.clear();
            s.intensity_image.clear();
        } else if (damage == 3) {
            s.rows = 0;
        }
        // An unusable source yields an empty matrix, and make_picture passes an empty input
        // through as an empty picture instead of failing.
        QVERIFY(qiv::wrap_raw_image(s, image_kind(kind), echo).empty());
        image_settings st;
        QVERIFY(qiv::make_picture(qiv::wrap_raw_image(s, image_kind(kind), echo), image_kind(kind), st).empty());
    }
};

// Runs the slots without a GUI application, since none of these checks need a widget.
QTEST_GUILESS_MAIN(TestImageConvert)
#include "test_image_convert.moc"
