// Installation: `cmake --install` into a scratch prefix puts every file where
// the desktop and the program look for it, and the launcher starts the
// program in the folder of the user guides (the program opens them as
// "./RI-R_User_Guide_v2.3.2(EN).pdf" and "(KOR).pdf"), wherever the tree
// lies. The real program is swapped for a stand-in that reports its working
// directory, so no window is needed here; scripts/check-package.sh starts the
// real one from the .deb in a clean system.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "qiv_test_support.h"

namespace {

const QString kBinary = QStringLiteral(QIV_BINARY_DIR);

struct Run {
    int code = -1;
    QString out;
    QString err;
};

Run run(const QString& program, const QStringList& args, const QString& cwd = QString()) {
    QProcess p;
    if (!cwd.isEmpty())
        p.setWorkingDirectory(cwd);
    p.start(program, args);
    Run r;
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

}  // namespace

class TestInstallTree : public QObject {
    Q_OBJECT

    QTemporaryDir tmp;
    QString prefix;

private slots:
    void initTestCase() {
        qiv_test::install_strict_message_handler();
        QVERIFY(tmp.isValid());
        prefix = tmp.filePath(QStringLiteral("usr"));
        const Run r = run(QStringLiteral("cmake"), {QStringLiteral("--install"), kBinary, QStringLiteral("--prefix"), prefix});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
    }

    void files_in_place() {
        const QStringList files = {
            "bin/qiv-studio",
            "bin/zq-emulator",
            "bin/zq-convert",
            "libexec/qiv-studio/qiv-studio",
            "share/qiv-studio/RI-R_User_Guide_v2.3.2(EN).pdf",
            "share/qiv-studio/RI-R_User_Guide_v2.3.2(KOR).pdf",
            "share/applications/qiv-studio.desktop",
            "share/icons/hicolor/scalable/apps/qiv-studio.svg",
            "share/man/man1/qiv-studio.1.gz",
            "share/man/man1/zq-emulator.1.gz",
            "share/man/man1/zq-convert.1.gz",
            "share/doc/qiv-studio/copyright",
            "share/doc/qiv-studio/changelog.gz",
        };
        for (const QString& f : files)
            QVERIFY2(QFileInfo::exists(prefix + '/' + f), qPrintable(f));
        for (const QString& f : {QStringLiteral("bin/qiv-studio"), QStringLiteral("bin/zq-emulator"),
                                 QStringLiteral("bin/zq-convert"), QStringLiteral("libexec/qiv-studio/qiv-studio")})
            QVERIFY2(QFileInfo(prefix + '/' + f).isExecutable(), qPrintable(f));
        // The sample recording that the build made, as .pcap.
        const QStringList samples = QDir(kBinary + QStringLiteral("/sample")).entryList({QStringLiteral("*.pcap")});
        for (const QString& f : samples) {
            const QFileInfo installed(prefix + QStringLiteral("/share/qiv-studio/sample/") + f);
            QVERIFY2(installed.exists(), qPrintable(f));
            QCOMPARE(installed.size(), QFileInfo(kBinary + QStringLiteral("/sample/") + f).size());
        }
        // One icon per hicolor size, each really of that size.
        for (int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
            const QString png = prefix + QStringLiteral("/share/icons/hicolor/%1x%1/apps/qiv-studio.png").arg(size);
            const QImage icon(png);
            QVERIFY2(!icon.isNull(), qPrintable(png));
            QCOMPARE(icon.size(), QSize(size, size));
        }
    }

    // The dissector lies where Wireshark looks for global Lua plugins, and
    // Wireshark takes it from a plugin folder without being asked.
    void wireshark_plugin() {
        if (QStandardPaths::findExecutable(QStringLiteral("tshark")).isEmpty()) QSKIP("tshark is not installed");
        const Run folders = run(QStringLiteral("tshark"), {QStringLiteral("-G"), QStringLiteral("folders")});
        QString global;
        for (const QString& line : folders.out.split('\n'))
            if (line.startsWith(QStringLiteral("Global Lua Plugins:"))) global = line.section(':', 1).trimmed();
        QVERIFY2(global.startsWith(QStringLiteral("/usr/")), qPrintable(folders.out));
        const QString installed = prefix + global.mid(4) + QStringLiteral("/zq_lidar.lua");
        QVERIFY2(QFileInfo::exists(installed), qPrintable(installed));

        QTemporaryDir home;
        const QString personal = home.filePath(QStringLiteral(".local/lib/wireshark/plugins"));
        QVERIFY(QDir().mkpath(personal));
        QVERIFY(QFile::copy(installed, personal + QStringLiteral("/zq_lidar.lua")));
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.remove(QStringLiteral("XDG_CONFIG_HOME"));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("tshark"), {QStringLiteral("-G"), QStringLiteral("protocols")});
        QVERIFY(p.waitForFinished(60000));
        const QString protocols = QString::fromUtf8(p.readAllStandardOutput());
        QVERIFY2(protocols.contains(QStringLiteral("\tzq\n")), "the data protocol is not registered");
        QVERIFY2(protocols.contains(QStringLiteral("\tzqctl\n")), "the control protocol is not registered");
    }

    // The menu entry starts the launcher by name and shows our icon.
    void desktop_entry() {
        const QString desktop = prefix + QStringLiteral("/share/applications/qiv-studio.desktop");
        if (!QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate")).isEmpty()) {
            const Run v = run(QStringLiteral("desktop-file-validate"), {desktop});
            QVERIFY2(v.code == 0 && v.out.trimmed().isEmpty(), qPrintable(v.out + v.err));
        }
        QSettings entry(desktop, QSettings::IniFormat);
        entry.beginGroup(QStringLiteral("Desktop Entry"));
        QCOMPARE(entry.value(QStringLiteral("Type")).toString(), QStringLiteral("Application"));
        QCOMPARE(entry.value(QStringLiteral("Name")).toString(), QStringLiteral("QIV Studio"));
        const QString exec = entry.value(QStringLiteral("Exec")).toString();
        QCOMPARE(exec, QStringLiteral("qiv-studio"));
        QVERIFY(QFileInfo(prefix + QStringLiteral("/bin/") + exec).isExecutable());
        QCOMPARE(entry.value(QStringLiteral("Icon")).toString(), QStringLiteral("qiv-studio"));
    }

    // The launcher runs the program in the guides' folder, passes its
    // arguments on, and works through a symbolic link and from any folder.
    void launcher_starts_program_beside_the_guides() {
        const QString program = prefix + QStringLiteral("/libexec/qiv-studio/qiv-studio");
        QVERIFY(QFile::remove(program));
        QFile stand_in(program);
        QVERIFY(stand_in.open(QIODevice::WriteOnly));
        stand_in.write("#!/bin/sh\necho \"cwd=$(pwd -P)\"\necho \"args=$*\"\n");
        stand_in.close();
        QVERIFY(stand_in.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));

        const QString link = tmp.filePath(QStringLiteral("qiv-link"));
        QVERIFY(QFile::link(prefix + QStringLiteral("/bin/qiv-studio"), link));
        const QString guides = QDir(prefix + QStringLiteral("/share/qiv-studio")).canonicalPath();
        for (const QString& launcher : {prefix + QStringLiteral("/bin/qiv-studio"), link}) {
            const Run r = run(launcher, {QStringLiteral("a b"), QStringLiteral("c")}, QDir::rootPath());
            QVERIFY2(r.code == 0, qPrintable(r.err));
            QVERIFY2(r.out.contains(QStringLiteral("cwd=") + guides + '\n'), qPrintable(r.out));
            QVERIFY2(r.out.contains(QStringLiteral("args=a b c")), qPrintable(r.out));
            QVERIFY(QFile::exists(guides + QStringLiteral("/RI-R_User_Guide_v2.3.2(EN).pdf")));
        }
    }
};

QTEST_MAIN(TestInstallTree)
#include "test_install_tree.moc"
