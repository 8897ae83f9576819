// Device finder window: the form, the row and info texts of each device, row
// changes, a new discovery replacing the old list, Select and Cancel with
// the order of their signals, closing by the program, and very long lists.
#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QStringList>
#include <QtTest>

#include "app_resources.h"
#include "device_dialog_util.h"
#include "menu_ip_finder.h"
#include "qiv_test_support.h"

using dev_test::find;
using ip_info_t = NAVRIX::LidarZQ::ip_info_t;

namespace {

// Builds one discovery record; gateway and netmask are fixed for every device, and the MAC
// defaults to one six-byte list unless a test passes its own, possibly empty.
ip_info_t device(const char* sn, std::vector<uint8_t> ip, uint16_t port, std::vector<uint8_t> host,
                 uint16_t host_port, std::vector<uint8_t> mac = {0, 26, 43, 60, 77, 250}) {
    ip_info_t d;
    d.mac = std::move(mac);
    d.gateway = {192, 168, 1, 1};
    d.netmask = {255, 255, 255, 0};
    d.device_ip = std::move(ip);
    d.local_ip = std::move(host);
    d.device_port = port;
    d.local_port = host_port;
    d.serial_number = sn;
    return d;
}

// Records the finder's two signals in one list, so that their order shows.
struct recorder {
    // Both signals append here, so select and cancel land in one list in the order they were
    // emitted.
    QStringList events;
    void attach(menu_ip_finder& f) {
        // The finder is the connection context, so these lambdas are dropped with it; the select
        // signal passes its values by reference and is recorded as "zq_ip:zq_port pc_ip:pc_port".
        QObject::connect(&f, &menu_ip_finder::send_ip_finder_select, &f,
                         [this](QString& zq_ip, QString& pc_ip, int& zq_port, int& pc_port) {
                             events << QStringLiteral("select %1:%2 %3:%4").arg(zq_ip).arg(zq_port).arg(pc_ip).arg(pc_port);
                         });
        QObject::connect(&f, &menu_ip_finder::send_ip_finder_cancel, &f,
                         [this](bool enable) { events << QStringLiteral("cancel %1").arg(enable); });
    }
};

// Returns the list's item texts from top to bottom.
QStringList rows(menu_ip_finder& f) {
    auto* list = find<QListWidget>(&f, "listWidget_zqx");
    QStringList out;
    for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
    return out;
}

}  // namespace

class TestMenuIpFinder : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { qiv_test::install_strict_message_handler(); }

    void window_and_form_at_start() {
        menu_ip_finder f;
        QCOMPARE(f.windowTitle(), QStringLiteral("ZQ Select Serial Number"));
        QVERIFY(!f.windowIcon().isNull());
        QCOMPARE(f.windowModality(), Qt::NonModal);
        QVERIFY(f.isWindow());
        QVERIFY(!f.isVisible());
        // The window starts at a fixed size before anything is shown.
        QCOMPARE(f.size(), QSize(600, 246));
        QCOMPARE(f.font().family(), QStringLiteral("Arial"));
        // The flag starts false, so a user close at this point reports itself.
        QVERIFY(!f.closed_by_program);

        auto* list = find<QListWidget>(&f, "listWidget_zqx");
        auto* info = find<QLabel>(&f, "lbl_zqx_ip_info");
        QCOMPARE(list->count(), 0);
        QCOMPARE(list->selectionMode(), QAbstractItemView::SingleSelection);
        QCOMPARE(info->text(), QStringLiteral("TextLabel"));
        for (QWidget* w : {static_cast<QWidget*>(list), static_cast<QWidget*>(info)}) {
            QCOMPARE(w->font().family(), QStringLiteral("Arial"));
            QCOMPARE(w->font().pointSize(), 12);
        }
        QCOMPARE(find<QPushButton>(&f, "btn_ok")->text(), QStringLiteral("Select"));
        QCOMPARE(find<QPushButton>(&f, "btn_cancel")->text(), QStringLiteral("Cancel"));

        // The three containers are held through pointers that the constructor fills, each with
        // room reserved for at least ten entries before any discovery.
        QVERIFY(f.found_devices && f.info_texts && f.item_texts);
        QVERIFY(f.found_devices->empty());
        QVERIFY(f.found_devices->capacity() >= 10);
        QVERIFY(f.info_texts->capacity() >= 10 && f.item_texts->capacity() >= 10);

        // The list stands left of the info, the buttons below, Select first.
        f.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f));
        auto* ok = find<QPushButton>(&f, "btn_ok");
        auto* cancel = find<QPushButton>(&f, "btn_cancel");
        QVERIFY(list->geometry().right() < info->geometry().left());
        QVERIFY(ok->geometry().top() > list->geometry().bottom());
        QVERIFY(ok->geometry().right() < cancel->geometry().left());
        // Cancel's right edge lies within 30 pixels of the window's right edge.
        QVERIFY(cancel->geometry().right() > f.width() - 30);  // pushed to the right
    }

    void texts_of_a_device() {
        const ip_info_t d = device("RIR01M7A00001234", {192, 168, 1, 10}, 2000, {192, 168, 1, 15}, 2001);
        QCOMPARE(menu_ip_finder::item_text(d), QStringLiteral("RI-R / Serial Number : RIR01M7A00001234"));
        // Eight lines, each ending in a newline: MAC bytes as two-digit uppercase hex joined by
        // "::", addresses as dotted decimal, ports as plain numbers.
        QCOMPARE(menu_ip_finder::info_text(d), QStringLiteral("Serial Number : RIR01M7A00001234\n"
                                                              "MAC Address : 00::1A::2B::3C::4D::FA\n"
                                                              "Device IP : 192.168.1.10\n"
                                                              "Device Port : 2000\n"
                                                              "Local IP : 192.168.1.15\n"
                                                              "Local Port : 2001\n"
                                                              "Gateway : 192.168.1.1\n"
                                                              "Netmask : 255.255.255.0\n"));

        // Byte lists print as many bytes as the record holds.
        const struct {
            std::vector<uint8_t> bytes;
            const char* mac;
            const char* address;
        } rows[] = {
            {{}, "", ""},
            {{7}, "07", "7"},
            {{255, 0, 9, 16}, "FF::00::09::10", "255.0.9.16"},
            {{1, 2, 3, 4, 5, 6, 7, 8}, "01::02::03::04::05::06::07::08", "1.2.3.4.5.6.7.8"},
        };
        for (const auto& r : rows) {
            QCOMPARE(menu_ip_finder::mac_text(r.bytes), QString::fromLatin1(r.mac));
            QCOMPARE(menu_ip_finder::address_text(r.bytes), QString::fromLatin1(r.address));
        }
        // 300 bytes give 299 dots, so address_text is not limited to four bytes.
        std::vector<uint8_t> many(300, 1);
        QCOMPARE(menu_ip_finder::address_text(many).count(QLatin1Char('.')), 299);

        // Extreme ports and a serial number with UTF-8 in it.
        ip_info_t e = device("RIR\xc3\xa9", {0, 0, 0, 0}, 65535, {255, 255, 255, 255}, 0, {});
        const QString info = menu_ip_finder::info_text(e);
        QVERIFY(info.startsWith(QString::fromUtf8("Serial Number : RIR\xc3\xa9\nMAC Address : \n")));
        QVERIFY(info.contains("Device Port : 65535\n"));
        QVERIFY(info.contains("Local IP : 255.255.255.255\nLocal Port : 0\n"));
        QCOMPARE(info.count(QLatin1Char('\n')), 8);
    }

    // A discovery result fills the list in order, highlights the first row
    // and shows its info; moving the highlight shows the row's own info.
    void discovery_result_and_row_changes() {
        menu_ip_finder f;
        std::vector<ip_info_t> found = {
            device("RIR01M7A00000001", {192, 168, 1, 10}, 2000, {192, 168, 1, 15}, 2000),
            device("RIR11W1A00000002", {192, 168, 1, 11}, 2010, {192, 168, 1, 16}, 2011, {1, 2, 3, 4, 5, 6}),
            device("RIR11W1A00000003", {10, 0, 0, 3}, 3000, {10, 0, 0, 1}, 3001),
        };
        // This one call fills the list and shows the window; the caller's vector is passed by
        // reference, and its size is checked just below.
        f.get_ip_finder_ip_information(found);
        QVERIFY(f.isVisible());
        QCOMPARE(found.size(), size_t(3));  // the caller's list is left as it was

        auto* list = find<QListWidget>(&f, "listWidget_zqx");
        auto* info = find<QLabel>(&f, "lbl_zqx_ip_info");
        QCOMPARE(rows(f), QStringList({"RI-R / Serial Number : RIR01M7A00000001",
                                       "RI-R / Serial Number : RIR11W1A00000002",
                                       "RI-R / Serial Number : RIR11W1A00000003"}));
        // The first row is highlighted straight away, so the info label is never left on its
        // placeholder.
        QCOMPARE(list->currentRow(), 0);
        QCOMPARE(info->text(), menu_ip_finder::info_text(found[0]));
        // The finder keeps its own copies in three lists that share row indices: device, info text
        // and item text for row i.
        QCOMPARE(f.found_devices->size(), size_t(3));
        QCOMPARE(f.found_devices->at(2).serial_number, found[2].serial_number);
        QCOMPARE(f.info_texts->at(1), menu_ip_finder::info_text(found[1]));
        QCOMPARE(f.item_texts->at(2), menu_ip_finder::item_text(found[2]));

        // Keyboard and mouse move the highlight, as a user does.
        list->setFocus();
        QTest::keyClick(list, Qt::Key_Down);
        QCOMPARE(list->currentRow(), 1);
        QVERIFY(info->text().contains("MAC Address : 01::02::03::04::05::06\n"));
        QCOMPARE(info->text(), menu_ip_finder::info_text(found[1]));
        // Clicking the centre of row 2's visual rectangle moves the highlight as a user's click
        // would.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier,
                          list->visualItemRect(list->item(2)).center());
        QCOMPARE(list->currentRow(), 2);
        QCOMPARE(info->text(), menu_ip_finder::info_text(found[2]));

        // Losing the highlight keeps the last info.
        list->setCurrentRow(-1);
        QCOMPARE(info->text(), menu_ip_finder::info_text(found[2]));

        // A second discovery with fewer devices leaves nothing of the first.
        std::vector<ip_info_t> again = {device("RIR01M6A00000009", {192, 168, 1, 20}, 2100, {192, 168, 1, 15}, 2101)};
        // The second call replaces everything: one row, row 0 highlighted and all three internal
        // lists shrunk to size 1.
        f.get_ip_finder_ip_information(again);
        QCOMPARE(rows(f), QStringList({"RI-R / Serial Number : RIR01M6A00000009"}));
        QCOMPARE(list->currentRow(), 0);
        QCOMPARE(info->text(), menu_ip_finder::info_text(again[0]));
        QCOMPARE(f.found_devices->size(), size_t(1));
        QCOMPARE(f.info_texts->size(), size_t(1));
        QCOMPARE(f.item_texts->size(), size_t(1));
    }

    // An empty result (not sent by the main window, but possible) shows an
    // empty window; Select there is a plain close.
    void empty_result_and_select_without_a_row() {
        menu_ip_finder f;
        std::vector<ip_info_t> one = {device("RIR01M7A00000001", {192, 168, 1, 10}, 2000, {192, 168, 1, 15}, 2000)};
        f.get_ip_finder_ip_information(one);
        std::vector<ip_info_t> none;
        // Following a non-empty result, an empty one clears both the rows and the info label,
        // while the window stays shown.
        f.get_ip_finder_ip_information(none);
        QVERIFY(f.isVisible());
        QVERIFY(rows(f).isEmpty());
        QVERIFY(find<QLabel>(&f, "lbl_zqx_ip_info")->text().isEmpty());
        QVERIFY(f.found_devices->empty());

        recorder rec;
        rec.attach(f);
        QTest::mouseClick(find<QPushButton>(&f, "btn_ok"), Qt::LeftButton);
        // With no row there is nothing to select, so the only signal is the close report, carrying
        // true.
        QCOMPARE(rec.events, QStringList({"cancel 1"}));
        QVERIFY(!f.isVisible());
    }

    // Select hands on the highlighted device's addresses, then closes; the
    // close reports itself after the selection.
    void select_then_cancel_signal() {
        menu_ip_finder f;
        std::vector<ip_info_t> found = {
            device("RIR01M7A00000001", {192, 168, 1, 10}, 2000, {192, 168, 1, 15}, 2001),
            device("RIR11W1A00000002", {192, 168, 1, 11}, 65535, {192, 168, 1, 16}, 7),
        };
        f.get_ip_finder_ip_information(found);
        recorder rec;
        rec.attach(f);

        QTest::mouseClick(find<QPushButton>(&f, "btn_ok"), Qt::LeftButton);
        // The selection carries row 0's device and local addresses, and the close report follows
        // it.
        QCOMPARE(rec.events, QStringList({"select 192.168.1.10:2000 192.168.1.15:2001", "cancel 1"}));
        QVERIFY(!f.isVisible());

        // Shown again with the same list, second row.
        rec.events.clear();
        // Showing again without a new discovery keeps the previous list, so row 1 can be chosen
        // directly.
        f.show();
        find<QListWidget>(&f, "listWidget_zqx")->setCurrentRow(1);
        QTest::mouseClick(find<QPushButton>(&f, "btn_ok"), Qt::LeftButton);
        QCOMPARE(rec.events, QStringList({"select 192.168.1.11:65535 192.168.1.16:7", "cancel 1"}));
    }

    // A double-click on a row selects that device, like Select.
    void double_click_selects_the_device() {
        menu_ip_finder f;
        std::vector<ip_info_t> found = {
            device("RIR01M7A00000001", {192, 168, 1, 10}, 2000, {192, 168, 1, 15}, 2001),
            device("RIR11W1A00000002", {192, 168, 1, 11}, 65535, {192, 168, 1, 16}, 7),
        };
        f.get_ip_finder_ip_information(found);
        QVERIFY(QTest::qWaitForWindowExposed(&f));
        recorder rec;
        rec.attach(f);
        auto* list = find<QListWidget>(&f, "listWidget_zqx");
        const QPoint second = list->visualItemRect(list->item(1)).center();
        // As a window system delivers it: a click, then the double-click.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, second);
        QVERIFY(rec.events.isEmpty());  // one click only highlights
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, second);
        QCOMPARE(rec.events, QStringList({"select 192.168.1.11:65535 192.168.1.16:7", "cancel 1"}));
        QVERIFY(!f.isVisible());
    }

    void cancel_and_window_close_report_only_the_close() {
        menu_ip_finder f;
        std::vector<ip_info_t> found = {device("RIR01M7A00000001", {192, 168, 1, 10}, 2000, {192, 168, 1, 15}, 2001)};
        recorder rec;
        rec.attach(f);

        f.get_ip_finder_ip_information(found);
        QTest::mouseClick(find<QPushButton>(&f, "btn_cancel"), Qt::LeftButton);
        QCOMPARE(rec.events, QStringList({"cancel 1"}));
        QVERIFY(!f.isVisible());

        // The frame's close button: a close event from the window system.
        rec.events.clear();
        f.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f));
        // A default-constructed close event is accepted, sendEvent delivers it synchronously, and
        // the check below confirms it stayed accepted, so the window really closes.
        QCloseEvent event;
        QApplication::sendEvent(&f, &event);
        QVERIFY(event.isAccepted());
        QCOMPARE(rec.events, QStringList({"cancel 1"}));
    }

    // The close-all of the tool panel marks its own closing; the next user
    // close reports itself again.
    void closed_by_program_is_silent_once() {
        menu_ip_finder f;
        std::vector<ip_info_t> found = {device("RIR01M7A00000001", {192, 168, 1, 10}, 2000, {192, 168, 1, 15}, 2001)};
        recorder rec;
        rec.attach(f);
        f.get_ip_finder_ip_information(found);

        // With the flag set, the close emits nothing and clears the flag again, so only this one
        // close is silent.
        f.closed_by_program = true;
        QVERIFY(f.close());
        QVERIFY(!f.isVisible());
        QVERIFY(rec.events.isEmpty());
        QVERIFY(!f.closed_by_program);

        f.get_ip_finder_ip_information(found);
        QTest::mouseClick(find<QPushButton>(&f, "btn_cancel"), Qt::LeftButton);
        QCOMPARE(rec.events, QStringList({"cancel 1"}));
    }

    // More devices than the list holds: the first 255, in order, quickly.
    void very_long_result_is_capped() {
        menu_ip_finder f;
        std::vector<ip_info_t> found;
        // Serial numbers are padded to eight digits, and i is split over the last two address
        // bytes, so every device has its own address and port.
        for (int i = 0; i < 1000; ++i) {
            const QByteArray sn = QStringLiteral("RIR01W1A%1").arg(i, 8, 10, QLatin1Char('0')).toLatin1();
            found.push_back(device(sn.constData(), {10, 0, uint8_t(i / 256), uint8_t(i % 256)}, uint16_t(2000 + i),
                                   {10, 0, 0, 1}, 2000));
        }
        f.get_ip_finder_ip_information(found);
        QCOMPARE(found.size(), size_t(1000));
        const QStringList r = rows(f);
        // Only the first 255 of the 1000 devices are listed, in their original order.
        QCOMPARE(r.size(), 255);
        QCOMPARE(r.front(), QStringLiteral("RI-R / Serial Number : RIR01W1A00000000"));
        QCOMPARE(r.back(), QStringLiteral("RI-R / Serial Number : RIR01W1A00000254"));
        QCOMPARE(f.found_devices->size(), size_t(255));

        recorder rec;
        rec.attach(f);
        find<QListWidget>(&f, "listWidget_zqx")->setCurrentRow(254);
        QTest::mouseClick(find<QPushButton>(&f, "btn_ok"), Qt::LeftButton);
        QCOMPARE(rec.events.value(0), QStringLiteral("select 10.0.0.254:2254 10.0.0.1:2000"));
    }

    // A picture of the finder listing two devices in the dark theme, saved
    // under <build>/screens/ for a look.
    void picture_of_two_devices() {
        // The application style sheet is global, so it is cleared again at the end of this case.
        QVERIFY(apply_style_sheet(*qApp));
        menu_ip_finder f;
        std::vector<ip_info_t> found = {
            device("RIR01M7A24090017", {192, 168, 1, 10}, 2000, {192, 168, 1, 15}, 2000),
            device("RIR11W1A24090231", {192, 168, 1, 11}, 2000, {192, 168, 1, 15}, 2000, {0, 26, 43, 60, 77, 251}),
        };
        f.get_ip_finder_ip_information(found);
        QVERIFY(QTest::qWaitForWindowExposed(&f));
        // Lets pending paint and layout events run before the window is grabbed.
        QCoreApplication::processEvents();
        // Converting to one 32-bit format lets the pixel checks read every colour the same way.
        const QImage img = f.grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QString path = dev_test::screens_dir() + "/device_finder_two_devices.png";
        QVERIFY(img.save(path));
        qInfo("saved %s (%dx%d)", qPrintable(path), img.width(), img.height());
        QCOMPARE(rows(f).size(), 2);
        // Over half of all pixels must be dark (luminance below 80), and at least 0.2 percent
        // bright (above 170), as the dark theme with readable text requires.
        QVERIFY(dev_test::share(img, [](QRgb c) { return dev_test::luminance(c) < 80; }) > 0.5);
        QVERIFY(dev_test::share(img, [](QRgb c) { return dev_test::luminance(c) > 170; }) > 0.002);
        qApp->setStyleSheet(QString());
    }
};

QTEST_MAIN(TestMenuIpFinder)
#include "test_menu_ip_finder.moc"
