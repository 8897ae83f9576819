// Export of frames as a user does it: marks on the play bar, the Export
// window from the menu and the bar, progress, Cancel, replacing files; and
// the files it writes read back by the point-cloud library's own readers.
#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QtTest>

#include <pcl/PCLPointCloud2.h>
#include <pcl/conversions.h>
#include <pcl/io/pcd_io.h>
#include <pcl/io/ply_io.h>
#include <pcl/point_types.h>

#include "MainWindow.h"
#include "menu_export.h"
#include "qiv_test_support.h"
#include "tool_log.h"
#include "tool_playbar.h"
#include "tool_user.h"
#include "zq_export.h"
#include "zq_data_file.h"

namespace {

// Looks up a child widget of type T by object name at any depth below w. If none is found, qFatal
// ends the whole test run, so every test can dereference the result directly, and a widget renamed
// in the interface shows up as this message naming it.
template <typename T>
T* child(QWidget* w, const char* name) {
    auto* c = w->findChild<T*>(QLatin1String(name));
    if (!c) qFatal("missing widget %s", name);
    return c;
}

// Lists plain files, hidden ones included, sorted by name. The name order lets the menu test
// compare against a fixed list of file names. Including hidden files lets the last check of the
// cancel test see any dot-named file left behind.
QStringList files_in(const QString& dir) {
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

}  // namespace

// One temporary directory holds the generated recording for the whole run. Each slot either builds
// a MainWindow on it through open_sample or drives a widget on its own. warnings collects what
// would have been message boxes, so the tests can assert on them without modal windows.
class TestExport : public QObject {
    Q_OBJECT

    QTemporaryDir data_dir;
    QString sample;  // 30 frames of the emulated scene, both echoes
    QStringList warnings;

    // Replaces the warning box and the open-file dialog with lambdas, so loading needs no user
    // input. The path is captured by value, and the file dialog's arguments are ignored. A slow
    // index does not fail here: it is added to warnings, which callers check or show in their own
    // failure message.
    std::unique_ptr<MainWindow> open_sample() {
        auto w = std::make_unique<MainWindow>();
        w->show_warning = [this](QWidget*, const QString& title, const QString& text) { warnings << title + "|" + text; };
        const QString path = sample;
        w->user_panel()->ask_open_path = [path](const QString&, const QString&, const QString&) { return path; };
        // Clicking Load calls the replaced ask_open_path, which returns the sample path.
        child<QPushButton>(w->user_panel(), "btn_load")->click();
        // The file is indexed in the background: ready within moments.
        if (!QTest::qWaitFor([&] { return !w->session().indexing_file; }, 5000)) warnings << "the sample did not open in 5 s";
        return w;
    }

private slots:
    // Any failure here makes QtTest skip every slot, so no test runs without the sample.
    void initTestCase() {
        qiv_test::install_strict_message_handler();
        QVERIFY2(!qiv_test::emulator_path().isEmpty(), "emulator not built");
        QProcess gen;
        // The emulator writes a 30-frame recording into data_dir and gets up to 60 s to finish.
        // The later checks on frame counts (maximum 29, "0 of 30") depend on this frame count.
        gen.start(qiv_test::emulator_path(), {"--write-sample", data_dir.path(), "--sample-frames", "30"});
        QVERIFY(gen.waitForFinished(60000));
        QCOMPARE(gen.exitCode(), 0);
        sample = data_dir.filePath("zq_sample.pcap");
        QVERIFY(QFile::exists(sample));
    }
    // Cleared before each slot, so each test sees only the warnings it caused.
    void init() { warnings.clear(); }

    // ---- the files, read by the point-cloud library ----

    void point_cloud_library_reads_the_pcd_and_ply_files() {
        // Reading frame 4 straight from the data file gives the reference points that both
        // exported files must match.
        auto file = zq::DataFile::open(sample.toStdString());
        QVERIFY(file);
        NAVRIX::LidarZQ::scene_t frame;
        QVERIFY(file->read_scene(4, frame));
        std::vector<zq::CloudPoint> points;
        QVERIFY(zq::frame_points(frame, points));
        QVERIFY(points.size() > 1000);
        QTemporaryDir out;
        zq::CloudExport job;
        job.out_dir = out.path().toStdString();
        // first and last both 4 export one frame. Its files are named by the base name plus a
        // six-digit frame number, as zq_sample_000004.pcd.
        job.first = job.last = 4;
        for (zq::CloudFormat f : {zq::CloudFormat::Pcd, zq::CloudFormat::Ply}) {
            job.format = f;
            // Both formats go into the same folder, so the two names differ only in their
            // extension.
            QVERIFY(zq::export_clouds(*file, job).complete());
        }
        const std::string pcd = out.filePath("zq_sample_000004.pcd").toStdString();
        const std::string ply = out.filePath("zq_sample_000004.ply").toStdString();

        // The blob with every field, from either reader.
        pcl::PCLPointCloud2 from_pcd, from_ply;
        QCOMPARE(pcl::PCDReader().read(pcd, from_pcd), 0);
        QCOMPARE(pcl::PLYReader().read(ply, from_ply), 0);
        for (const pcl::PCLPointCloud2* blob : {&from_pcd, &from_ply}) {
            // Comparing width times height covers both organized and unorganized layouts against
            // the reference count.
            QCOMPARE(std::size_t(blob->width) * blob->height, points.size());
            QStringList names;
            for (const auto& f : blob->fields) names << QString::fromStdString(f.name);
            // The fixed order matters: the loop below reads fields by index, 4 range, 5 echo, 6
            // row, 7 column, 8 time.
            QCOMPARE(names, QStringList({"x", "y", "z", "intensity", "range", "echo", "row", "column", "time"}));
            QCOMPARE(int(blob->fields[5].datatype), int(pcl::PCLPointField::UINT8));
            QCOMPARE(int(blob->fields[6].datatype), int(pcl::PCLPointField::UINT16));
            QCOMPARE(int(blob->fields[8].datatype), int(pcl::PCLPointField::FLOAT64));
            // Every point's beam and time, field by field.
            for (std::size_t i = 0; i < points.size(); i += 97) {
                const uint8_t* p = blob->data.data() + i * blob->point_step;
                float range;
                uint8_t echo;
                uint16_t row, column;
                double time;
                // The copy sizes follow the field types checked above: 1 byte for UINT8, 2 for
                // UINT16, 8 for FLOAT64, and 4 for the float range.
                std::memcpy(&range, p + blob->fields[4].offset, 4);
                std::memcpy(&echo, p + blob->fields[5].offset, 1);
                std::memcpy(&row, p + blob->fields[6].offset, 2);
                std::memcpy(&column, p + blob->fields[7].offset, 2);
                std::memcpy(&time, p + blob->fields[8].offset, 8);
                QCOMPARE(range, points[i].range);
                QCOMPARE(int(echo), int(points[i].echo));
                QCOMPARE(row, points[i].row);
                QCOMPARE(column, points[i].column);
                // The file stores seconds as a double and the point holds nanoseconds. For
                // example, 1500000000 ns becomes 1.5 s; the tolerance is one microsecond.
                QVERIFY(std::abs(time - double(points[i].time_ns) / 1e9) < 1e-6);
            }
            // The usual point type takes x, y, z and intensity as they are.
            pcl::PointCloud<pcl::PointXYZI> cloud;
            // fromPCLPointCloud2 matches fields by name, so the extra beam fields do not disturb
            // x, y, z and intensity.
            pcl::fromPCLPointCloud2(*blob, cloud);
            QCOMPARE(cloud.size(), points.size());
            // A second stride, 101, samples different points than the loop above.
            for (std::size_t i = 0; i < points.size(); i += 101) {
                QCOMPARE(cloud[i].x, points[i].x);
                QCOMPARE(cloud[i].y, points[i].y);
                QCOMPARE(cloud[i].z, points[i].z);
                QCOMPARE(cloud[i].intensity, points[i].intensity);
            }
        }
        // The second echo is there too.
        QVERIFY(std::any_of(points.begin(), points.end(), [](const zq::CloudPoint& p) { return p.echo == 2; }));
    }

    // ---- the play bar's marks ----

    void play_bar_marks_a_range() {
        // A play bar alone, with no window, so only its own mark rules are tested.
        tool_playbar bar;
        auto* in = child<QPushButton>(&bar, "btn_mark_in");
        auto* out = child<QPushButton>(&bar, "btn_mark_out");
        auto* text = child<QLineEdit>(&bar, "le_marks");
        QSignalSpy exports(&bar, &tool_playbar::send_tool_export);

        // No file: nothing to mark.
        in->click();
        // With no frame total set yet, Mark In changes nothing and the read-out stays hidden.
        QCOMPARE(bar.mark_in, int64_t(-1));
        QVERIFY(text->isHidden());

        // 100 frames: valid marks are 0 to 99.
        bar.set_total_frames(100);
        struct Step {
            const char* what;
            uint64_t frame;
            QPushButton* button;
            int64_t in, out;
            QString shown;
        } steps[] = {
            {"mark in", 20, in, 20, -1, "In 20"},
            {"mark out", 60, out, 20, 60, "In 20 - Out 60"},
            {"a later mark in keeps the out mark", 40, in, 40, 60, "In 40 - Out 60"},
            {"a mark out before the in mark drops the in mark", 10, out, -1, 10, "Out 10"},
            {"a mark in after the out mark drops the out mark", 15, in, 15, -1, "In 15"},
            {"past the end (the file played out) marks the last frame", 100, out, 15, 99, "In 15 - Out 99"},
        };
        // Each step starts from the marks the previous one left. For example, Mark Out at 10 while
        // In is 40 clears In to -1 and shows "Out 10". Mark Out at 100 is clamped to 99.
        for (const auto& s : steps) {
            bar.set_current_frame(s.frame);
            s.button->click();
            QVERIFY2(bar.mark_in == s.in && bar.mark_out == s.out, s.what);
            QCOMPARE(text->text(), s.shown);
            QVERIFY(!text->isHidden());
        }
        // The tooltip gives the clamped frame, not the requested 100.
        QCOMPARE(out->toolTip(), QStringLiteral("Mark Out (frame 99)"));

        // A new file: the marks are gone.
        bar.set_total_frames(50);
        // set_total_frames clears both marks, whatever they were.
        QCOMPARE(bar.mark_in, int64_t(-1));
        QCOMPARE(bar.mark_out, int64_t(-1));
        QVERIFY(text->isHidden());

        // Export sends its signal even with no marks; the bar leaves the range to whoever receives
        // it.
        child<QPushButton>(&bar, "btn_export")->click();
        QCOMPARE(exports.count(), 1);
        // A live device streams, or records: no marks, no export; their room
        // goes to the recording read-out.
        bar.set_current_frame(5);
        // Mark In at frame 5 gives a mark for the loop to hide and show again.
        in->click();
        // Stream mode is switched on and off first, then record status. Turning either off must
        // bring back the three buttons and the "In 5" read-out.
        for (bool live : {true, false}) {
            if (live) bar.get_tool_stream_mode(true);
            else bar.get_tool_record_status(true);
            for (const char* b : {"btn_mark_in", "btn_mark_out", "btn_export"}) QVERIFY2(child<QPushButton>(&bar, b)->isHidden(), b);
            QVERIFY(text->isHidden());
            if (live) bar.get_tool_stream_mode(false);
            else bar.get_tool_record_status(false);
            for (const char* b : {"btn_mark_in", "btn_mark_out", "btn_export"}) QVERIFY2(!child<QPushButton>(&bar, b)->isHidden(), b);
            QVERIFY(!text->isHidden());
        }
    }

    // ---- the Export window ----

    void export_needs_an_open_file() {
        // A window with no recording open: the menu action is disabled, and the bar's Export gives
        // exactly one warning and creates no dialog.
        MainWindow w;
        w.show_warning = [this](QWidget*, const QString& title, const QString& text) { warnings << title + "|" + text; };
        auto* act = w.findChild<QAction*>("act_export");
        QVERIFY(act);
        QVERIFY(!act->isEnabled());
        child<QPushButton>(w.playbar_panel(), "btn_export")->click();
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings[0].contains("Open a recording first"), qPrintable(warnings[0]));
        QVERIFY(!w.export_dialog());
    }

    void marked_range_is_exported_from_the_menu() {
        auto w = open_sample();
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join("; ")));
        auto* act = w->findChild<QAction*>("act_export");
        QVERIFY(act->isEnabled());
        tool_playbar* bar = w->playbar_panel();
        // Marks 20 and 24 are what the dialog's From and To must show.
        bar->set_current_frame(20);
        child<QPushButton>(bar, "btn_mark_in")->click();
        bar->set_current_frame(24);
        child<QPushButton>(bar, "btn_mark_out")->click();

        act->trigger();
        menu_export* dlg = w->export_dialog();
        QVERIFY(dlg);
        QVERIFY(dlg->isVisible());
        QCOMPARE(child<QSpinBox>(dlg, "sb_from")->value(), 20);
        QCOMPARE(child<QSpinBox>(dlg, "sb_to")->value(), 24);
        // 30 frames, numbered 0 to 29.
        QCOMPARE(child<QSpinBox>(dlg, "sb_to")->maximum(), 29);
        // The default folder is the sample's folder plus zq_sample_frames.
        QCOMPARE(QDir::fromNativeSeparators(child<QLineEdit>(dlg, "le_folder")->text()),
                 data_dir.filePath("zq_sample_frames"));
        QTemporaryDir out;
        // The folder picker is replaced, so btn_folder stores out's path without a dialog.
        dlg->ask_folder = [&out](const QString&, const QString&) { return out.path(); };
        child<QPushButton>(dlg, "btn_folder")->click();
        // Index 1 picks PLY. The cancel test uses index 2 for CSV.
        child<QComboBox>(dlg, "cb_format")->setCurrentIndex(1);  // PLY

        QSignalSpy finished(dlg, &menu_export::send_menu_export_finished);
        child<QPushButton>(dlg, "btn_export")->click();
        // The click returned with the export still going: it runs beside the interface.
        QVERIFY(dlg->running());
        QCOMPARE(child<QPushButton>(dlg, "btn_cancel")->text(), QStringLiteral("Cancel"));
        QVERIFY(!child<QPushButton>(dlg, "btn_export")->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
        QCOMPARE(finished[0][0].toBool(), true);
        // The range is inclusive: frames 20 to 24 give five files.
        QCOMPARE(files_in(out.path()), QStringList({"zq_sample_000020.ply", "zq_sample_000021.ply", "zq_sample_000022.ply",
                                                    "zq_sample_000023.ply", "zq_sample_000024.ply"}));
        auto* bar_value = child<QProgressBar>(dlg, "pb_export");
        QCOMPARE(bar_value->value(), bar_value->maximum());
        QVERIFY2(child<QLabel>(dlg, "lel_status")->text().startsWith("5 frames written to"),
                 qPrintable(child<QLabel>(dlg, "lel_status")->text()));
        QVERIFY(w->log_panel()->history().contains("[Export] Frames 20 to 24 of zq_sample.pcap as PLY"));
        QVERIFY(w->log_panel()->history().contains("[Export] 5 frames written to"));
        QCOMPARE(child<QPushButton>(dlg, "btn_cancel")->text(), QStringLiteral("Close"));
        // Pictures to look at: the bar with its marks, the window after the export.
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        // QIV_BINARY_DIR is pasted into the literal at compile time. mkpath creates the screens
        // folder if it is missing.
        QDir().mkpath(QStringLiteral(QIV_BINARY_DIR "/screens"));
        QVERIFY(w->grab().save(QStringLiteral(QIV_BINARY_DIR "/screens/export_main.png")));
        QVERIFY(dlg->grab().save(QStringLiteral(QIV_BINARY_DIR "/screens/export_window.png")));

        // Again into the same folder: asked first; No changes nothing, Yes replaces.
        QStringList asked;
        bool answer = false;
        // Records each prompt and returns answer. It starts false, so the first repeat is refused.
        dlg->ask_yes_no = [&](const QString&, const QString& text) {
            asked << text;
            return answer;
        };
        const QDateTime before = QFileInfo(out.filePath("zq_sample_000020.ply")).lastModified();
        child<QPushButton>(dlg, "btn_export")->click();
        QCOMPARE(asked.size(), 1);
        // A refusal starts nothing: the dialog is not running and no second finished signal is
        // emitted.
        QVERIFY2(asked[0].startsWith("5 of the 5 files of this export exist already"), qPrintable(asked[0]));
        QVERIFY(!dlg->running());
        QCOMPARE(finished.count(), 1);
        answer = true;
        QTest::qWait(20);
        child<QPushButton>(dlg, "btn_export")->click();
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, 20000);
        QCOMPARE(finished[1][0].toBool(), true);
        // Compared with >= because both writes can fall within the same timestamp step.
        QVERIFY(QFileInfo(out.filePath("zq_sample_000020.ply")).lastModified() >= before);
        QCOMPARE(files_in(out.path()).size(), 5);

        // From the play bar: the marks again, the window already there.
        bar->mark_in = bar->mark_out = -1;
        dlg->hide();
        child<QPushButton>(bar, "btn_export")->click();
        // The bar reuses the existing dialog object rather than creating a new one.
        QCOMPARE(w->export_dialog(), dlg);
        QVERIFY(dlg->isVisible());
        QCOMPARE(child<QSpinBox>(dlg, "sb_from")->value(), 0);
        QCOMPARE(child<QSpinBox>(dlg, "sb_to")->value(), 29);
        QCOMPARE(QDir::fromNativeSeparators(child<QLineEdit>(dlg, "le_folder")->text()), out.path());  // kept
    }

    void cancelled_export_leaves_no_partial_file() {
        auto w = open_sample();
        // Opens the dialog by calling the slot directly, without the menu.
        w->get_main_export();
        menu_export* dlg = w->export_dialog();
        QVERIFY(dlg);
        QTemporaryDir out;
        child<QLineEdit>(dlg, "le_folder")->setText(out.path());
        child<QComboBox>(dlg, "cb_format")->setCurrentIndex(2);  // CSV
        // Every replace prompt is answered Yes, so the second and third runs overwrite earlier
        // files without stopping.
        dlg->ask_yes_no = [](const QString&, const QString&) { return true; };  // replace what is there
        QSignalSpy finished(dlg, &menu_export::send_menu_export_finished);

        // Cancel before the first frame: nothing written at all.
        child<QPushButton>(dlg, "btn_export")->click();
        // Cancel comes right after the start, before any frame is written. The message reports 0
        // of 30, and the folder stays empty.
        child<QPushButton>(dlg, "btn_cancel")->click();
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
        QCOMPARE(finished[0][0].toBool(), false);
        QVERIFY2(finished[0][1].toString().startsWith("Cancelled: 0 of 30 frames written"),
                 qPrintable(finished[0][1].toString()));
        QCOMPARE(files_in(out.path()), QStringList());

        // Cancel once some frames are written: those are whole, nothing else
        // (no temporary file) is left.
        child<QPushButton>(dlg, "btn_export")->click();
        // Waits until at least two frames are done before cancelling, so some files exist to
        // check.
        QTRY_VERIFY_WITH_TIMEOUT(child<QProgressBar>(dlg, "pb_export")->value() >= 2, 20000);
        child<QPushButton>(dlg, "btn_cancel")->click();
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, 20000);
        const QStringList files = files_in(out.path());
        QVERIFY(!files.isEmpty());
        for (const QString& f : files) {
            // The prefix holds because frames below 30, padded to six digits, all begin with 0000.
            QVERIFY2(f.startsWith("zq_sample_0000") && f.endsWith(".csv"), qPrintable(f));
            QFile csv(out.filePath(f));
            QVERIFY(csv.open(QIODevice::ReadOnly));
            const QByteArray all = csv.readAll();
            // Each file kept has its header and a final newline, so none was cut off mid-write.
            QVERIFY(all.startsWith("x,y,z,intensity,range,echo,row,column,time\n"));
            QVERIFY(all.endsWith('\n'));
        }
        // Closing the program mid-export stops it, too.
        child<QPushButton>(dlg, "btn_export")->click();
        QVERIFY(dlg->running());
        // Destroying the window stops the running export. Any dot-named file left behind would be
        // listed, since files_in includes hidden files.
        w.reset();  // destroys the window with the export running
        for (const QString& f : files_in(out.path())) QVERIFY2(!f.startsWith('.'), qPrintable(f));
    }
};

// Creates the application and runs the private slots in the order they are declared.
QTEST_MAIN(TestExport)
#include "test_export.moc"
