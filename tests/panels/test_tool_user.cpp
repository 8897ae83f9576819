// The user tool panel: the button column, Data Load, the Connection button's
// two roles, the relays between the dialogs and the main window, and closing
// every open dialog.
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileDialog>
#include <QListView>
#include <QTemporaryDir>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QtTest>

#include "menu_connection.h"
#include "qiv_test_support.h"
#include "tool_user.h"

namespace {
// Tests tool_user, a fixed-size column of buttons that opens the settings and connection dialogs
// it owns and relays signals between them and the main window. It works through public members,
// slots, named buttons and the dialog pointers. FakeOpenDialog takes the place of the panel's
// ask_open_path hook, handing out queued answers and recording each start directory, so Data Load
// runs without a real file chooser. The Apply tests read the panel's copy of a setting from a slot
// on its signal, which shows the copy is made before the emit. The last test looks up, by
// signature, the signals and slots the main window connects to.
template <class T>
T* child(QWidget& w, const char* name) {
    auto* c = w.findChild<T*>(QLatin1String(name));
    if (!c) qFatal("missing widget %s", name);
    return c;
}
// Buttons are looked up like any other child and stop the run when the name is missing.
QPushButton* button(tool_user& p, const char* name) { return child<QPushButton>(p, name); }

// Answers the Data Load dialog and remembers what it was asked.
struct FakeOpenDialog {
    // Answers are used from the front. An empty queue answers with an empty string, which the
    // panel treats as cancel.
    QStringList answers;
    QStringList start_dirs;
    void install(tool_user& p) {
        // The checks sit in an inner lambda because QCOMPARE returns from a void function, while
        // this hook returns a QString.
        p.ask_open_path = [this](const QString& caption, const QString& dir, const QString& filter) {
            [&] {
                QCOMPARE(caption, QStringLiteral("Load ZQ Data"));
                QCOMPARE(filter, tool_user::data_file_filter());
            }();
            start_dirs << dir;
            return answers.isEmpty() ? QString() : answers.takeFirst();
        };
    }
};
QList<bool> bools(const QSignalSpy& spy) {
    QList<bool> out;
    for (const auto& args : spy) out << args.at(0).toBool();
    return out;
}
}  // namespace

class TestToolUser : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { qiv_test::install_strict_message_handler(); }

    void button_column() {
        tool_user p;
        // Equal minimum and maximum sizes fix the panel at 62 by 427.
        QCOMPARE(p.minimumSize(), QSize(62, 427));
        QCOMPARE(p.maximumSize(), QSize(62, 427));
        // Each row holds the object name, the tooltip and the icon base name used in both the
        // style sheet and the resource path.
        const QList<QStringList> rows{
            {"btn_connect", "Connection", "icon_connect"},
            {"btn_load", "Data Load", "icon_load"},
            {"btn_device_user", "Device Setting", "icon_device"},
            {"btn_pointcloud", "Point Cloud Setting", "icon_pointcloud_viewer"},
            {"btn_image", "Image Setting", "icon_image_viewer"},
            {"btn_grid", "Grid Setting", "icon_grid"},
            {"btn_xy_axis", "View : XY-axis", "icon_xy_axis"},
            {"btn_yz_axis", "View : YZ-axis", "icon_yz_axis"},
            {"btn_zx_axis", "View : ZX-axis", "icon_zx_axis"},
        };
        // The panel is shown so the layout runs and button positions are real.
        p.show();
        QVERIFY(QTest::qWaitForWindowExposed(&p));
        int last_y = -1;
        for (const QStringList& r : rows) {
            QPushButton* b = button(p, qPrintable(r[0]));
            QCOMPARE(b->toolTip(), r[1]);
            QCOMPARE(b->styleSheet(), QStringLiteral("QPushButton{image: url(:/icon/icon/%1.png)}").arg(r[2]));
            // The icon must actually load from the resources, not just be named in the style
            // sheet.
            QVERIFY2(!QPixmap(QStringLiteral(":/icon/icon/%1.png").arg(r[2])).isNull(), qPrintable(r[2]));
            QVERIFY(b->text().isEmpty());
            QVERIFY(!b->isCheckable());
            QCOMPARE(b->minimumSize(), QSize(40, 40));
            // One column, in this order, every button whole inside the panel.
            QVERIFY2(b->y() > last_y, qPrintable(r[0]));
            last_y = b->y();
            QVERIFY2(p.rect().contains(b->geometry()), qPrintable(r[0]));
        }
    }

    void data_load_choosing_files() {
        tool_user p;
        FakeOpenDialog dlg;
        dlg.install(p);
        QSignalSpy spy(&p, &tool_user::send_tool_play_mode);

        // The first load sends false and then true, closing whatever is open and then opening the
        // chosen file.
        dlg.answers << "/data/a.pcap";
        p.on_btn_load_clicked();  // first file: close what is open, open it
        QCOMPARE(bools(spy), (QList<bool>{false, true}));
        QCOMPARE(p.data_file, QStringLiteral("/data/a.pcap"));

        spy.clear();
        dlg.answers << "/data/a.pcap";
        // Choosing the file that is already loaded sends only true, with no close.
        QTest::mouseClick(button(p, "btn_load"), Qt::LeftButton);  // same file again
        QCOMPARE(bools(spy), QList<bool>{true});

        spy.clear();
        dlg.answers << "/data/b.bin";
        QTest::mouseClick(button(p, "btn_load"), Qt::LeftButton);  // another file
        QCOMPARE(bools(spy), (QList<bool>{false, true}));
        QCOMPARE(p.data_file, QStringLiteral("/data/b.bin"));

        // The first dialog opens at the home directory, and each later one opens at the last
        // chosen file.
        QCOMPARE(dlg.start_dirs, (QStringList{QDir::homePath(), "/data/a.pcap", "/data/a.pcap"}));
    }

    // The chooser, given our filter, lists every kind of recording (a pattern
    // written "*.pcap;" once hid all .pcap files) and nothing else.
    void data_load_filter_lists_recordings() {
        // Real files in a temporary directory, including names that only look like recordings,
        // show what each filter entry lists.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        for (const char* name : {"a.pcap", "b.bin", "c.pcapng", "d.txt", "e.pcap.txt"}) {
            QFile f(dir.filePath(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        // Qt's own dialog is forced, so its list view can be found by object name and read.
        QFileDialog d(nullptr, QStringLiteral("Load ZQ Data"), dir.path(), tool_user::data_file_filter());
        d.setOption(QFileDialog::DontUseNativeDialog);
        const QStringList filters = d.nameFilters();
        QCOMPARE(filters.size(), 2);
        // The first filter lists .pcap and .bin files, and the second lists .pcapng. d.txt and
        // e.pcap.txt match neither.
        const QList<QStringList> expected{{"a.pcap", "b.bin"}, {"c.pcapng"}};
        auto* view = d.findChild<QListView*>(QStringLiteral("listView"));
        QVERIFY(view);
        for (int i = 0; i < filters.size(); ++i) {
            d.selectNameFilter(filters[i]);
            auto listed = [&] {
                QStringList names;
                // The root is the directory shown. Its rows are sorted, so the order in which the
                // file system model delivers them does not matter.
                const QModelIndex root = view->rootIndex();
                for (int r = 0; r < view->model()->rowCount(root); ++r)
                    names << view->model()->index(r, 0, root).data().toString();
                names.sort();
                return names;
            };
            // The directory is read in the background, so the check is retried for up to five
            // seconds.
            QTRY_COMPARE_WITH_TIMEOUT(listed(), expected[i], 5000);
        }
    }

    void data_load_cancelled() {
        tool_user p;
        FakeOpenDialog dlg;
        dlg.install(p);
        dlg.answers << "/data/a.pcap";
        p.on_btn_load_clicked();
        QSignalSpy spy(&p, &tool_user::send_tool_play_mode);
        // A cancel sends nothing but clears data_file, so the next dialog opens at the empty
        // string.
        QTest::mouseClick(button(p, "btn_load"), Qt::LeftButton);  // no answer: cancelled
        QCOMPARE(spy.count(), 0);
        QVERIFY(p.data_file.isEmpty());
        // The next dialog opens at the platform's default place.
        p.on_btn_load_clicked();
        QCOMPARE(dlg.start_dirs.last(), QString());
    }

    void data_load_not_offered_while_streaming() {
        tool_user p;
        // While streaming, Data Load is disabled and Connection stays usable.
        p.get_tool_connection_status(true);
        QVERIFY(!button(p, "btn_load")->isEnabled());
        QVERIFY(button(p, "btn_connect")->isEnabled());
        p.get_tool_connection_status(false);
        QVERIFY(button(p, "btn_load")->isEnabled());
    }

    void connection_without_a_device_asks_for_discovery() {
        tool_user p;
        QSignalSpy discovery(&p, &tool_user::send_tool_ip_finder_clicked);
        // With no connection, the button starts device discovery instead of opening the dialog,
        // and stays disabled until a result comes.
        QTest::mouseClick(button(p, "btn_connect"), Qt::LeftButton);
        QCOMPARE(discovery.count(), 1);
        QVERIFY(!button(p, "btn_connect")->isEnabled());
        QVERIFY(!p.connection_dialog->isVisible());

        // Discovery found nothing: manual entry; the button stays grey until
        // the dialog closes.
        p.get_tool_ip_finder_fail(true);
        // A failed discovery opens the dialog for manual entry.
        QVERIFY(p.connection_dialog->isVisible());
        QVERIFY(!button(p, "btn_connect")->isEnabled());
        // Escape closes the dialog, and that close enables the button again.
        QTest::keyClick(p.connection_dialog, Qt::Key_Escape);
        QVERIFY(!p.connection_dialog->isVisible());
        QVERIFY(button(p, "btn_connect")->isEnabled());

        // false means discovery succeeded, so the dialog stays closed.
        p.get_tool_ip_finder_fail(false);
        QVERIFY(!p.connection_dialog->isVisible());
    }

    void connection_while_connected_brings_up_the_dialog() {
        tool_user p;
        // Once connected, the button opens the dialog directly, starts no discovery and stays
        // enabled.
        p.get_tool_connected(true);
        QSignalSpy discovery(&p, &tool_user::send_tool_ip_finder_clicked);
        p.on_btn_connect_clicked();
        QCOMPARE(discovery.count(), 0);
        QVERIFY(p.connection_dialog->isVisible());
        QVERIFY(button(p, "btn_connect")->isEnabled());
        p.connection_dialog->close();
    }

    void finder_choice_reaches_the_connection_dialog() {
        tool_user p;
        QString zq = "192.168.1.33", pc = "192.168.1.15";
        int zq_port = 2001, pc_port = 7000;
        // This is passed to the dialog's finder slot, which takes only the device address and
        // port; the PC values keep their defaults.
        p.get_tool_ip_finder_select(zq, pc, zq_port, pc_port);
        QCOMPARE(p.connection_dialog->zq_ip, zq);
        QCOMPARE(p.connection_dialog->zq_port, 2001);
        QCOMPARE(p.connection_dialog->pc_ip, QStringLiteral("0.0.0.0"));
        QCOMPARE(p.connection_dialog->pc_port, 0);
    }

    void view_buttons_send_each_press() {
        tool_user p;
        QSignalSpy xy(&p, &tool_user::send_tool_xy_axis);
        QSignalSpy yz(&p, &tool_user::send_tool_yz_axis);
        QSignalSpy zx(&p, &tool_user::send_tool_zx_axis);
        // There are two rounds, and every press sends true again, so no button acts as a toggle.
        for (int i = 0; i < 2; ++i) {
            QTest::mouseClick(button(p, "btn_xy_axis"), Qt::LeftButton);
            QTest::mouseClick(button(p, "btn_yz_axis"), Qt::LeftButton);
            QTest::mouseClick(button(p, "btn_zx_axis"), Qt::LeftButton);
        }
        QCOMPARE(bools(xy), (QList<bool>{true, true}));
        QCOMPARE(bools(yz), (QList<bool>{true, true}));
        QCOMPARE(bools(zx), (QList<bool>{true, true}));
    }

    void settings_buttons_bring_up_their_dialogs() {
        tool_user p;
        // Each settings button opens its own dialog as a separate top-level window.
        const QList<QPair<const char*, QWidget*>> rows{{"btn_pointcloud", p.pointcloud_dialog},
                                                       {"btn_image", p.image_dialog},
                                                       {"btn_grid", p.grid_dialog}};
        for (const auto& r : rows) {
            QVERIFY(!r.second->isVisible());
            QTest::mouseClick(button(p, r.first), Qt::LeftButton);
            QVERIFY2(r.second->isVisible(), r.first);
            QVERIFY(r.second->isWindow());
            r.second->close();
        }
    }

    // Apply in a dialog: the panel copies the record before it signals, so
    // the main window reads the new values in its slot.
    void pointcloud_apply_is_copied_then_signalled() {
        tool_user p;
        menu_pointcloud* d = p.pointcloud_dialog;
        // These widget changes are taken over only when Apply is pressed.
        child<QComboBox>(*d, "tg_PointColor")->setCurrentIndex(2);
        child<QDoubleSpinBox>(*d, "sb_MaxDistance")->setValue(120.5);
        child<QCheckBox>(*d, "cb_Orthogonal")->setChecked(true);
        pointcloud_setting_t seen;
        // Connected before the spy, this lambda reads the panel's pointcloud_setting at the moment
        // of the emit.
        connect(&p, &tool_user::send_tool_pointcloud, &p, [&] { seen = p.pointcloud_setting; });
        QSignalSpy spy(&p, &tool_user::send_tool_pointcloud);
        QTest::mouseClick(child<QPushButton>(*d, "btn_apply"), Qt::LeftButton);
        QCOMPARE(bools(spy), QList<bool>{true});
        QCOMPARE(seen.color_mode, 2);
        QCOMPARE(seen.max_distance, 120.5);
        QVERIFY(seen.orthogonal);
        // Fields left alone keep their defaults: echo1 on and echo2 off.
        QVERIFY(seen.echo1 && !seen.echo2);

        // false copies nothing and is passed on.
        d->setting.color_mode = 0;
        // false is passed on without copying, so the dialog's changed color_mode of 0 does not
        // replace the panel's 2.
        p.get_tool_pointcloud(false);
        QCOMPARE(bools(spy), (QList<bool>{true, false}));
        QCOMPARE(p.pointcloud_setting.color_mode, 2);
    }

    void image_apply_is_copied_then_signalled() {
        tool_user p;
        menu_image* d = p.image_dialog;
        child<QComboBox>(*d, "tg_image_type")->setCurrentIndex(1);
        // Only the depth channel is changed, so ambient and intensity keep their defaults of 5000
        // and 3000.
        child<QDoubleSpinBox>(*d, "sb_max_val")->setValue(42000);
        child<QCheckBox>(*d, "cb_grey")->setChecked(true);
        image_setting_t seen;
        connect(&p, &tool_user::send_tool_image, &p, [&] { seen = p.image_setting; });
        QSignalSpy spy(&p, &tool_user::send_tool_image);
        QTest::mouseClick(child<QPushButton>(*d, "btn_apply"), Qt::LeftButton);
        QCOMPARE(bools(spy), QList<bool>{true});
        QCOMPARE(seen.depth.max_val, 42000.0);
        QVERIFY(seen.depth.grey);
        QCOMPARE(seen.ambient.max_val, 5000.0);
        QCOMPARE(seen.intensity.max_val, 3000.0);

        d->setting.depth.max_val = 1;
        // false is passed on without copying, so depth.max_val stays at 42000 and does not become
        // the dialog's 1.
        p.get_tool_image(false);
        QCOMPARE(bools(spy), (QList<bool>{true, false}));
        QCOMPARE(p.image_setting.depth.max_val, 42000.0);
    }

    void grid_apply_is_copied_then_signalled() {
        tool_user p;
        menu_grid* d = p.grid_dialog;
        child<QCheckBox>(*d, "cb_grid_enable")->setChecked(true);
        child<QSpinBox>(*d, "sb_grid_size")->setValue(25);
        grid_setting_t seen;
        connect(&p, &tool_user::send_tool_grid, &p, [&] { seen = p.grid_setting; });
        QSignalSpy spy(&p, &tool_user::send_tool_grid);
        QTest::mouseClick(child<QPushButton>(*d, "btn_apply"), Qt::LeftButton);
        QCOMPARE(bools(spy), QList<bool>{true});
        QVERIFY(seen.grid_enable);
        QCOMPARE(seen.grid_size, 25.0);
        // grid_max_distance keeps its default of 50.
        QCOMPARE(seen.grid_max_distance, 50.0);

        d->setting.grid_size = 1;
        // false is passed on without copying, so the dialog's grid_size of 1 does not replace 25.
        p.get_tool_grid(false);
        QCOMPARE(bools(spy), (QList<bool>{true, false}));
        QCOMPARE(p.grid_setting.grid_size, 25.0);
    }

    void network_change_hides_echoes_first_and_passes_the_same_list() {
        tool_user p;
        // With multi-echo enabled, the dialog shows its echo label, and the network change must
        // hide it.
        p.pointcloud_dialog->get_tool_multi_echo_en(true);
        QLabel* echo_label = child<QLabel>(*p.pointcloud_dialog, "lel_echo");
        QVERIFY(echo_label->isVisibleTo(p.pointcloud_dialog));
        std::vector<QString> net{"192.168.1.11", "2000", "192.168.1.15", "7502", "192.168.1.1", "255.255.255.0"};
        QStringList order;
        const std::vector<QString>* received = nullptr;
        connect(&p, &tool_user::send_tool_multi_echo_en, &p, [&](bool v) { order << QStringLiteral("echo:%1").arg(v); });
        connect(&p, &tool_user::send_tool_network_change, &p, [&](std::vector<QString>& m) {
            order << "network";
            received = &m;
        });
        // The panel first emits multi-echo false and then passes on the network list. The receiver
        // gets the very same vector, since the addresses are equal.
        p.get_tool_network_change(net);
        QCOMPARE(order, (QStringList{"echo:0", "network"}));
        QCOMPARE(received, &net);
        QVERIFY(!echo_label->isVisibleTo(p.pointcloud_dialog));
        // Hiding the echoes leaves the panel's multi_echo_en member as it was.
        QVERIFY(p.multi_echo_en);  // the snapshot is not touched
    }

    void main_window_results_pass_through_unchanged() {
        tool_user p;
        std::vector<NAVRIX::LidarZQ::ip_info_t> found(2);
        found[1].serial_number = "ZQ00000000000042";
        const std::vector<NAVRIX::LidarZQ::ip_info_t>* got = nullptr;
        connect(&p, &tool_user::send_tool_ip_finder_information, &p,
                [&](std::vector<NAVRIX::LidarZQ::ip_info_t>& v) { got = &v; });
        p.get_tool_ip_finder_information(found);
        // The address is the same, so the list is passed on by reference, not copied.
        QCOMPARE(got, &found);

        QStringList sn;
        connect(&p, &tool_user::send_tool_sn, &p, [&](std::string s) { sn << QString::fromStdString(s); });
        // The serial goes in as a std::string and comes out unchanged.
        p.get_tool_sn("ZQ00000000000042");
        QCOMPARE(sn, QStringList{"ZQ00000000000042"});
        QSignalSpy init(&p, &tool_user::send_tool_read_sn_init);
        p.get_tool_read_sn_init();
        QCOMPARE(init.count(), 1);

        QSignalSpy read(&p, &tool_user::send_tool_firmware_read_sn);
        p.get_tool_firmware_read_sn();
        QCOMPARE(read.count(), 1);
        QSignalSpy upload(&p, &tool_user::send_tool_firmware_upload);
        // The upload path is passed on as given.
        p.get_tool_firmware_upload("/fw/BOOT_ZQ_rev2.bin");
        QCOMPARE(upload.takeFirst().at(0).toString(), QStringLiteral("/fw/BOOT_ZQ_rev2.bin"));
    }

    void close_all_closes_what_is_open() {
        tool_user p;
        // Once connected, the Connection button opens its dialog directly, so it is visible before
        // the close-all.
        p.get_tool_connected(true);
        p.on_btn_connect_clicked();
        p.on_btn_pointcloud_clicked();
        p.on_btn_grid_clicked();
        // The spy is on the dialog's own close signal, so it counts real closes.
        QSignalSpy closed(p.connection_dialog, &menu_connection::send_menu_connect_close);
        // This closes all four dialogs, including the image dialog, which was never opened.
        p.get_tool_close_all();
        for (QWidget* d : std::initializer_list<QWidget*>{p.connection_dialog, p.pointcloud_dialog, p.image_dialog,
                                                          p.grid_dialog})
            QVERIFY(!d->isVisible());
        // There is one close signal, from the connection dialog, which was open.
        QCOMPARE(closed.count(), 1);
        // A dialog that was not open is not closed again.
        p.get_tool_close_all();
        QCOMPARE(closed.count(), 1);
    }

    // The main window connects these by name and argument types.
    void main_window_interface_data() {
        QTest::addColumn<bool>("is_signal");
        QTest::addColumn<QString>("signature");
        // These are the signatures as the main window writes them; they are normalized below so
        // spacing does not matter.
        const char* signals_[] = {"send_tool_play_mode(bool)", "send_tool_network_change(std::vector<QString>&)",
                                  "send_tool_device_user_function()", "send_tool_pointcloud(bool)",
                                  "send_tool_image(bool)", "send_tool_grid(bool)", "send_tool_xy_axis(bool)",
                                  "send_tool_yz_axis(bool)", "send_tool_zx_axis(bool)", "send_tool_ip_finder_clicked()",
                                  "send_tool_firmware_read_sn()", "send_tool_firmware_upload(QString)"};
        const char* slots_[] = {"get_tool_connection_status(bool)", "get_tool_close_all()",
                                "get_tool_ip_finder_information(std::vector<NAVRIX::LidarZQ::ip_info_t>&)",
                                "get_tool_ip_finder_fail(bool)", "get_tool_sn(std::string)",
                                "get_tool_read_sn_init()"};
        for (const char* s : signals_) QTest::newRow(s) << true << QString::fromLatin1(s);
        for (const char* s : slots_) QTest::newRow(s) << false << QString::fromLatin1(s);
    }
    void main_window_interface() {
        QFETCH(bool, is_signal);
        QFETCH(QString, signature);
        const QByteArray norm = QMetaObject::normalizedSignature(signature.toLatin1().constData());
        const QMetaObject& mo = tool_user::staticMetaObject;
        // indexOfSignal and indexOfSlot return -1 when the exact signature is missing, which is
        // the case in which a connect by name would fail.
        QVERIFY2((is_signal ? mo.indexOfSignal(norm) : mo.indexOfSlot(norm)) >= 0, norm.constData());
    }
};

// Generates main(), which creates the application object and runs every private slot as a test.
QTEST_MAIN(TestToolUser)
#include "test_tool_user.moc"
