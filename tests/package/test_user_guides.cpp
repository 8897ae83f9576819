// User guides: both are rendered from their Markdown sources by our renderer
// and read back with poppler's tools (pdfinfo, pdftotext, pdfimages), as a
// reader's PDF viewer would see them: pages with text, the pictures in place,
// every message of the program explained, Korean text in the Korean guide.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "qiv_test_support.h"

namespace {

const QString kSource = QStringLiteral(QIV_SOURCE_DIR);
const QString kBinary = QStringLiteral(QIV_BINARY_DIR);
const QString kRenderer = kBinary + QStringLiteral("/guide/qiv-render-guide");

struct Run {
    int code = -1;
    QString out;
    QString err;
};

Run run(const QString& program, const QStringList& args, const QProcessEnvironment& env = {}) {
    QProcess p;
    if (!env.isEmpty())
        p.setProcessEnvironment(env);
    p.start(program, args);
    Run r;
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        r.err = QStringLiteral("timed out");
        return r;
    }
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

// The options the build uses (guide/CMakeLists.txt).
QStringList render_args(const QString& lang, const QString& out) {
    const bool kor = lang == QLatin1String("KOR");
    QStringList a{QStringLiteral("--input"), kSource + (kor ? "/docs/guide/guide_ko.md" : "/docs/guide/guide_en.md"),
                  QStringLiteral("--output"), out,
                  QStringLiteral("--set"), QStringLiteral("VERSION=9.8.7"),
                  QStringLiteral("--set"), QStringLiteral("EDITION=2.3.2"),
                  QStringLiteral("--font"), QStringLiteral("DejaVu Sans")};
    if (kor)
        a << QStringLiteral("--font") << QStringLiteral("Noto Sans CJK KR") << QStringLiteral("--require-hangul");
    return a;
}

QString collapse(QString s) { return s.replace(QRegularExpression(QStringLiteral("\\s+")), QStringLiteral(" ")); }

QStringList words(const QString& s) { return s.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts); }

// True when the words of `phrase` occur in `text` in order. In a table the
// extracted lines of neighbouring cells interleave, so a few other words may
// stand between them (at most as many as the phrase has, plus ten).
bool contains_phrase(const QStringList& text, const QString& phrase) {
    const QStringList want = words(phrase);
    const int span = 2 * want.size() + 10;
    for (int i = 0; i < text.size(); ++i) {
        if (text[i] != want[0])
            continue;
        int k = 1;
        for (int j = i + 1; j < text.size() && j - i < span && k < want.size(); ++j)
            if (text[j] == want[k])
                ++k;
        if (k == want.size())
            return true;
    }
    return false;
}

int count_hangul(const QString& s) {
    int n = 0;
    for (QChar c : s)
        if (c.unicode() >= 0xAC00 && c.unicode() <= 0xD7A3)
            ++n;
    return n;
}

int count_latin_letters(const QString& s) {
    int n = 0;
    for (QChar c : s)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            ++n;
    return n;
}

// Every text the program shows in a message box, and the log lines a user
// meets: each guide must explain all of them, word for word.
const QStringList kProgramTexts = {
    QStringLiteral("PDF File not found !"),
    QStringLiteral("Cannot read the binary file. Please check the file path."),
    QStringLiteral("Cannot connect to device. Please check the connection informations."),
    QStringLiteral("TCP device run command is failed."),
    QStringLiteral("Device settings need a connected device. Please connect RI-R."),
    QStringLiteral("Cannot start recording in"),
    QStringLiteral("There is no point cloud to capture (no frame shown yet, or no echo enabled)."),
    QStringLiteral("Not written:"),
    QStringLiteral("Open a recording first (Connection > File > Open): Export writes frames of the open file."),
    QStringLiteral("ZQ Port values must be numeric."),
    QStringLiteral("PC Port values must be numeric."),
    QStringLiteral("ZQ IP values must be numeric."),
    QStringLiteral("PC IP values must be numeric."),
    QStringLiteral("Each octet value in an IP address must be between 0 and 255."),
    QStringLiteral("The port value must be less than 65535."),
    QStringLiteral("IP Setting Fail. Lidar connect check."),
    QStringLiteral("IP setting apply fail."),
    QStringLiteral("IP setting apply fail. Check the format"),
    QStringLiteral("RI-R Save Failed!!!"),
    QStringLiteral("Save Done. Reconnect RI-R."),
    QStringLiteral("Firmware remove fail. Please connect RI-R"),
    QStringLiteral("FW_Upgrade_Start_Fail!"),
    QStringLiteral("FW Upload fail. Check the Log Message"),
    QStringLiteral("FW Upload Success."),
    QStringLiteral("Connect Fail!"),
    QStringLiteral("Cannot find Lidar"),
    QStringLiteral("Serial number wrong"),
    QStringLiteral("Serial number and FW version do not match."),
    QStringLiteral("Firmware file wrong"),
    QStringLiteral("[Stream mode] Connect ZQ device"),
    QStringLiteral("[Stream mode] Disconnect ZQ Device"),
    QStringLiteral("[Play mode] Connect File :"),
    QStringLiteral("[Play mode] Disconnect File :"),
    QStringLiteral("[FirmWare] Memory Write Percentage ="),
    QStringLiteral("json read from memory completed!"),
    QStringLiteral("json read from memory failed!"),
    QStringLiteral("there is no serial number"),
    QStringLiteral("[Capture] Written in"),
    QStringLiteral("[Stream mode] Recording not started: the device was closed"),
    QStringLiteral("[Help] The desktop could not open"),
};

}  // namespace

class TestUserGuides : public QObject {
    Q_OBJECT

    QTemporaryDir tmp;

    static bool have(const char* tool) { return !QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty(); }

private slots:
    void initTestCase() {
        qiv_test::install_strict_message_handler();
        QVERIFY2(QFile::exists(kRenderer), qPrintable(kRenderer + " is not built"));
        for (const char* tool : {"pdfinfo", "pdftotext", "pdfimages"})
            QVERIFY2(have(tool), "poppler-utils is missing (scripts/install-deps.sh installs it)");
        QVERIFY(tmp.isValid());
    }

    void guide_reads_back_data() {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("title");
        QTest::newRow("EN") << QStringLiteral("EN") << QStringLiteral("QIV Studio User Guide");
        QTest::newRow("KOR") << QStringLiteral("KOR") << QStringLiteral("QIV Studio 사용자 설명서");
    }

    // Renders the guide and reads it back: metadata, every page carries text,
    // the screenshots are embedded, the values given at build time are in.
    void guide_reads_back() {
        QFETCH(QString, lang);
        QFETCH(QString, title);
        const QString pdf = tmp.filePath(QStringLiteral("guide_%1.pdf").arg(lang));
        const Run r = run(kRenderer, render_args(lang, pdf));
        QVERIFY2(r.code == 0, qPrintable(r.err));

        const Run info = run(QStringLiteral("pdfinfo"), {pdf});
        QVERIFY2(info.code == 0, qPrintable(info.err));
        const auto pages = QRegularExpression(QStringLiteral("Pages:\\s+(\\d+)")).match(info.out);
        QVERIFY(pages.hasMatch());
        const int n = pages.captured(1).toInt();
        QVERIFY2(n >= 12, qPrintable(QStringLiteral("only %1 pages").arg(n)));
        QVERIFY2(info.out.contains(QRegularExpression(QStringLiteral("Title:\\s+") + QRegularExpression::escape(title))),
                 qPrintable(info.out));
        QVERIFY2(info.out.contains(QStringLiteral("(A4)")), qPrintable(info.out));

        const Run text = run(QStringLiteral("pdftotext"), {QStringLiteral("-enc"), QStringLiteral("UTF-8"), pdf, "-"});
        QVERIFY2(text.code == 0, qPrintable(text.err));
        const QStringList page_texts = text.out.split(QLatin1Char('\f'));
        QVERIFY(page_texts.size() >= n);
        for (int i = 0; i < n; ++i)
            QVERIFY2(page_texts[i].trimmed().size() > 40,
                     qPrintable(QStringLiteral("page %1 has almost no text: '%2'").arg(i + 1).arg(page_texts[i])));
        // Numbers survive extraction in both guides (Latin digits of a CJK
        // font would not), and the placeholders were filled in.
        const QString all = collapse(text.out);
        for (const QString& s : {QStringLiteral("9.8.7"), QStringLiteral("127.0.0.1"), QStringLiteral("192.168.1.10"),
                                 QStringLiteral("2000"), QStringLiteral("RI-R_User_Guide_v2.3.2")})
            QVERIFY2(all.contains(s), qPrintable(s));
        QVERIFY(!all.contains(QStringLiteral("{{")));
        // Page footers: "n / total" on every page but the cover.
        QVERIFY(page_texts[n - 1].contains(QStringLiteral("%1 / %1").arg(n)));

        // Screenshots and tool-button icons are embedded as images.
        const Run images = run(QStringLiteral("pdfimages"), {QStringLiteral("-list"), pdf});
        QVERIFY2(images.code == 0, qPrintable(images.err));
        const int image_rows = images.out.count(QLatin1Char('\n')) - 2;  // two header lines
        QVERIFY2(image_rows >= 20, qPrintable(images.out));
    }

    void guide_language_data() {
        QTest::addColumn<QString>("lang");
        QTest::newRow("EN") << QStringLiteral("EN");
        QTest::newRow("KOR") << QStringLiteral("KOR");
    }

    // Both guides explain every message of the program; the Korean one is
    // written in Korean, the English one has no Hangul.
    void guide_language() {
        QFETCH(QString, lang);
        const QString pdf = tmp.filePath(QStringLiteral("guide_%1.pdf").arg(lang));
        if (!QFile::exists(pdf))
            QVERIFY(run(kRenderer, render_args(lang, pdf)).code == 0);
        const Run text = run(QStringLiteral("pdftotext"), {QStringLiteral("-enc"), QStringLiteral("UTF-8"), pdf, "-"});
        QCOMPARE(text.code, 0);
        const QString all = collapse(text.out);
        // Searchable text: no ligature characters (U+FB00..U+FB06).
        QVERIFY(!all.contains(QRegularExpression(QStringLiteral("[\\x{FB00}-\\x{FB06}]"))));
        const QStringList text_words = words(all);
        QStringList missing;
        for (const QString& m : kProgramTexts)
            if (!contains_phrase(text_words, m))
                missing << m;
        QVERIFY2(missing.isEmpty(), qPrintable("not explained: " + missing.join(" | ")));

        const int hangul = count_hangul(all);
        if (lang == QLatin1String("KOR")) {
            // The program's own texts are English; the prose around them is not.
            QVERIFY2(hangul > count_latin_letters(all) / 2,
                     qPrintable(QStringLiteral("%1 Hangul syllables").arg(hangul)));
            for (const QString& s : {QStringLiteral("장치"), QStringLiteral("연결"), QStringLiteral("펌웨어"),
                                     QStringLiteral("메시지")})
                QVERIFY2(all.contains(s), qPrintable(s));
        } else {
            QCOMPARE(hangul, 0);
        }
    }

    // The build leaves the two guides where the run script starts the program,
    // under the names the Help menu opens.
    void build_places_guides_beside_the_program() {
        for (const char* name : {"RI-R_User_Guide_v2.3.2(EN).pdf", "RI-R_User_Guide_v2.3.2(KOR).pdf"}) {
            const QString path = kBinary + QLatin1Char('/') + QLatin1String(name);
            QVERIFY2(QFile::exists(path), qPrintable(path));
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QVERIFY(f.read(5) == "%PDF-");
        }
    }

    // The renderer refuses to write a guide that would be wrong.
    void renderer_refuses_broken_input_data() {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing picture") << QStringLiteral("# T\n\n![shot](img/nothing_here.png)\n")
                                         << QStringLiteral("picture not found");
        QTest::newRow("value not given") << QStringLiteral("# T\n\nVersion {{VERSION}} of {{COLOUR}}\n")
                                         << QStringLiteral("{{COLOUR}}");
    }

    void renderer_refuses_broken_input() {
        QFETCH(QString, markdown);
        QFETCH(QString, reason);
        const QString md = tmp.filePath(QStringLiteral("broken.md"));
        QFile f(md);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(markdown.toUtf8());
        f.close();
        const QString pdf = tmp.filePath(QStringLiteral("broken.pdf"));
        QFile::remove(pdf);
        const Run r = run(kRenderer, {QStringLiteral("--input"), md, QStringLiteral("--output"), pdf,
                                      QStringLiteral("--set"), QStringLiteral("VERSION=1")});
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(reason), qPrintable(r.err));
        QVERIFY(!QFile::exists(pdf));
    }

    // Without any font for Hangul the Korean guide would show empty boxes:
    // the renderer stops instead (fontconfig is given an empty font list).
    void korean_guide_needs_a_hangul_font() {
        const QString conf = tmp.filePath(QStringLiteral("no-fonts.conf"));
        QFile f(conf);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
                "<cachedir>" + tmp.filePath(QStringLiteral("fc-cache")).toUtf8() + "</cachedir>\n</fontconfig>\n");
        f.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("FONTCONFIG_FILE"), conf);
        const QString pdf = tmp.filePath(QStringLiteral("nofont.pdf"));
        const Run r = run(kRenderer, render_args(QStringLiteral("KOR"), pdf), env);
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(QStringLiteral("no font with Hangul")), qPrintable(r.err));
        QVERIFY(!QFile::exists(pdf));
    }
};

QTEST_MAIN(TestUserGuides)
#include "test_user_guides.moc"
