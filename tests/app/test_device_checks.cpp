// The main window's checks of network texts, firmware progress texts and the
// serial-number rule for the grid's field of view.
#include <QtTest>
#include <climits>

#include "firmware_progress.h"
#include "network_texts.h"
#include "frame_rate.h"
#include "qiv_test_support.h"

class TestDeviceChecks : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { qiv_test::install_strict_message_handler(); }

    void network_texts_data() {
        QTest::addColumn<QString>("zq_ip");
        QTest::addColumn<QString>("zq_port");
        QTest::addColumn<QString>("pc_ip");
        QTest::addColumn<QString>("pc_port");
        QTest::addColumn<QString>("gateway");
        QTest::addColumn<QString>("expected");

        // An empty string is the expected result for inputs that pass every check.
        const QString ok;
        const QString port_numeric_zq = "ZQ Port values must be numeric.";
        const QString port_numeric_pc = "PC Port values must be numeric.";
        const QString ip_numeric_zq = "ZQ IP values must be numeric.";
        const QString ip_numeric_pc = "PC IP values must be numeric.";
        const QString octet = "Each octet value in an IP address must be between 0 and 255.";
        const QString port_range = "The port value must be less than 65535.";

        QTest::newRow("defaults") << "192.168.1.10" << "2000" << "192.168.1.15" << "2002" << "192.168.1.1" << ok;
        // The trailing blank makes the port non-numeric, so blanks are not trimmed.
        QTest::newRow("port with blank") << "192.168.1.10" << "2000 " << "192.168.1.15" << "2002" << "" << port_numeric_zq;
        QTest::newRow("empty device port") << "192.168.1.10" << "" << "192.168.1.15" << "2002" << "" << port_numeric_zq;
        QTest::newRow("host port letters") << "192.168.1.10" << "2000" << "192.168.1.15" << "20a" << "" << port_numeric_pc;
        QTest::newRow("device ip letters") << "a.b.c.d" << "2000" << "192.168.1.15" << "2002" << "" << ip_numeric_zq;
        QTest::newRow("host ip empty") << "192.168.1.10" << "2000" << "" << "2002" << "" << ip_numeric_pc;
        // Leading zeros are read as decimal, not rejected.
        QTest::newRow("leading zeros pass") << "192.168.01.010" << "2000" << "192.168.1.15" << "2002" << "" << ok;
        QTest::newRow("octet 256") << "192.168.1.256" << "2000" << "192.168.1.15" << "2002" << "" << octet;
        QTest::newRow("host octet 999") << "192.168.1.10" << "2000" << "999.168.1.15" << "2002" << "" << octet;
        // An octet too long for an int gets the range message, not the numeric one; the long-port
        // row below does the same for ports.
        QTest::newRow("octet too long for int") << "192.168.1.99999999999999999999" << "2000" << "192.168.1.15"
                                                << "2002" << "" << octet;
        // An empty group between two dots fails the octet check.
        QTest::newRow("empty group") << "192.168..10" << "2000" << "192.168.1.15" << "2002" << "" << octet;
        QTest::newRow("port 65535 passes") << "192.168.1.10" << "2000" << "192.168.1.15" << "65535" << "" << ok;
        QTest::newRow("port 0 passes") << "192.168.1.10" << "0" << "192.168.1.15" << "0" << "" << ok;
        QTest::newRow("port 65536") << "192.168.1.10" << "2000" << "192.168.1.15" << "65536" << "" << port_range;
        QTest::newRow("port too long for int") << "192.168.1.10" << "99999999999999999999" << "192.168.1.15"
                                               << "2002" << "" << port_range;
        // The gateway text is not validated at all.
        QTest::newRow("gateway not checked") << "192.168.1.10" << "2000" << "192.168.1.15" << "2002" << "abc" << ok;
        // The first failing check wins: ports before addresses.
        QTest::newRow("order") << "x" << "y" << "192.168.1.15" << "2002" << "" << port_numeric_zq;
    }

    void network_texts() {
        QFETCH(QString, zq_ip);
        QFETCH(QString, zq_port);
        QFETCH(QString, pc_ip);
        QFETCH(QString, pc_port);
        QFETCH(QString, gateway);
        QFETCH(QString, expected);
        // The fields are passed in the order device IP, device port, host IP, host port, gateway,
        // with a fixed netmask.
        QCOMPARE(check_network_texts({zq_ip, zq_port, pc_ip, pc_port, gateway, "255.255.255.0"}), expected);
    }

    void firmware_progress() {
        struct Row { const char* rest; bool ok; int value; };
        // Taken together, the rows show that the parser skips leading blanks, accepts a sign and
        // negative values, and stops at the first non-digit, so "12abc%" gives 12. It fails when
        // there are no digits or the value does not fit in an int.
        const Row rows[] = {
            {"45%", true, 45},   {"-1%", true, -1},    {"-2%", true, -2},       {"100%", true, 100},
            {"  7%", true, 7},   {"+3%", true, 3},     {"12abc%", true, 12},    {"%", false, 0},
            {"", false, 0},      {"   %", false, 0},   {"x%", false, 0},        {"99999999999%", false, 0},
            {"2147483647%", true, INT_MAX}, {"-2147483648%", true, INT_MIN}, {"2147483648%", false, 0},
        };
        for (const Row& r : rows) {
            // The value is only compared when parsing succeeds.
            int v = 12345;
            QCOMPARE(parse_firmware_progress(r.rest, v), r.ok);
            if (r.ok) QCOMPARE(v, r.value);
        }
    }

    // The live rate read-out from two frames' start stamps [ns]: never
    // infinite, huge or zero.
    void live_frame_rate_data() {
        QTest::addColumn<quint64>("previous");
        QTest::addColumn<quint64>("current");
        // The rate is 1e9 divided by the gap in ns. The expected values match two significant
        // digits: a 48 ms gap gives 20.83, shown as 21; 420 s gives 0.00238, shown as 0.0024.
        QTest::addColumn<double>("rate");  // -1: no rate shown for this frame
        const quint64 t = 1'700'000'000'000'000'000ull;
        QTest::newRow("20 fps") << t << t + 50'000'000ull << 20.0;
        QTest::newRow("10 fps") << t << t + 100'000'000ull << 10.0;
        QTest::newRow("jitter rounds") << t << t + 48'000'000ull << 21.0;
        // Rows with a previous stamp of 0, a gap of zero or less, or a gap under 1 ms show no
        // rate.
        QTest::newRow("first frame of a stream") << quint64(0) << t << -1.0;
        QTest::newRow("same stamp twice") << t << t << -1.0;
        QTest::newRow("stamp goes back") << t << t - 50'000'000ull << -1.0;
        QTest::newRow("1 ns apart") << t << t + 1 << -1.0;
        QTest::newRow("just under 1 ms") << t << t + 999'999ull << -1.0;
        QTest::newRow("1 ms") << t << t + 1'000'000ull << 1000.0;
        QTest::newRow("one a second") << t << t + 1'000'000'000ull << 1.0;
        QTest::newRow("capture mode, 4 s") << t << t + 4'000'000'000ull << 0.25;
        QTest::newRow("capture mode, 7 min") << t << t + 420'000'000'000ull << 0.0024;
    }
    void live_frame_rate() {
        QFETCH(quint64, previous);
        QFETCH(quint64, current);
        QFETCH(double, rate);
        // The global qualifier is needed because, inside this class, the bare name would find the
        // test slot of the same name.
        const std::optional<double> r = ::live_frame_rate(previous, current);
        if (rate < 0) {
            QVERIFY2(!r, qPrintable(QString::number(r.value_or(0))));
        } else {
            QVERIFY(r);
            QVERIFY2(qAbs(*r - rate) < 1e-9, qPrintable(QString::number(*r)));
            // Values are compared within 1e-9, so the function must return the rounded value
            // itself.
            QVERIFY(*r > 0 && std::isfinite(*r));
        }
    }
};

// QTEST_MAIN supplies main(), and the .moc include is needed because the Q_OBJECT class is
// declared in this .cpp.
QTEST_MAIN(TestDeviceChecks)
#include "test_device_checks.moc"
