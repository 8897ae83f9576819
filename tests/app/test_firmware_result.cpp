// Which acknowledgement texts end a firmware upload, and how: only the start
// of the text counts, byte for byte.
#include <QtTest>

#include "firmware_result.h"
#include "qiv_test_support.h"

using outcome = firmware_result::outcome;
// Lets the enum travel through QtTest's data table: addColumn<outcome> and QFETCH both need it
// registered as a Qt meta-type.
Q_DECLARE_METATYPE(outcome)

class TestFirmwareResult : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { qiv_test::install_strict_message_handler(); }

    // Rows with ends false still need a kind value, but end_texts returns before reading it.
    void end_texts_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ends");
        QTest::addColumn<outcome>("kind");
        QTest::newRow("done") << "[FirmWare] Upload Done." << true << outcome::succeeded;
        QTest::newRow("done with more text") << "[FirmWare] Upload Done. Rebooting" << true << outcome::succeeded;
        QTest::newRow("fail") << "[FirmWare] FW_Upload_Fail" << true << outcome::failed;
        QTest::newRow("fail with reason") << "[FirmWare] FW_Upload_Fail: CRC" << true << outcome::failed;
        QTest::newRow("progress") << "[FirmWare] Memory Write Percentage = 100%" << false << outcome::failed;
        QTest::newRow("library note") << "[FirmWare] no device connected" << false << outcome::failed;
        // Differs from the success text only in the case of one letter and is rejected, so the
        // match is case-sensitive; the next two rows show that a leading blank or a missing full
        // stop also stop it.
        QTest::newRow("other case") << "[Firmware] Upload Done." << false << outcome::failed;
        QTest::newRow("not at the start") << " [FirmWare] Upload Done." << false << outcome::failed;
        QTest::newRow("cut short") << "[FirmWare] Upload Done" << false << outcome::failed;
        QTest::newRow("empty") << "" << false << outcome::failed;
    }
    void end_texts() {
        QFETCH(QString, text);
        QFETCH(bool, ends);
        QFETCH(outcome, kind);
        // The result behaves as an optional: empty when the text ends nothing, otherwise holding
        // the kind and the text it came from.
        const auto r = firmware_result_of(text.toStdString());
        QCOMPARE(r.has_value(), ends);
        if (!r) return;
        QVERIFY(r->kind == kind);
        QCOMPARE(r->text, text);  // the whole text travels on, for the box's cause
    }
};

// QTEST_GUILESS_MAIN builds only a QCoreApplication; checking plain strings needs no window.
QTEST_GUILESS_MAIN(TestFirmwareResult)
#include "test_firmware_result.moc"
