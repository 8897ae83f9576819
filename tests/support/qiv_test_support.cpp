/*
 * Supports the Qt test programs. A static object points XDG_CONFIG_HOME at a private temporary
 * folder when the program starts. A message handler records every Qt message and aborts on fatal
 * messages and on failed signal/slot connections. Helpers find and probe loopback TCP ports and
 * build firmware images. The emulator wrapper owns at most one child at a time: start stops any
 * earlier child first, and the destructor stops it.
 */
#include "qiv_test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QThread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>

#include <QSettings>
#include <QTemporaryDir>

#include "app_resources.h"
#include "emulator_process.h"
#include "settings_store.h"

namespace qiv_test {
namespace {

// Every test program keeps its settings in a folder of its own, made before
// anything reads settings and removed when it ends: a test never reads or
// writes the user's settings, and no run sees another's.
struct scratch_settings_scope {
    // QTemporaryDir replaces XXXXXX with a unique suffix and deletes the folder when this static
    // object is destroyed at exit. If the folder cannot be made, XDG_CONFIG_HOME is left
    // unchanged.
    QTemporaryDir dir{QDir::tempPath() + QStringLiteral("/qiv-test-config-XXXXXX")};
    scratch_settings_scope() {
        if (dir.isValid()) qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.path()));
    }
};
scratch_settings_scope g_scratch_settings;

}  // namespace

// This is empty if the folder could not be made and the variable was not set beforehand.
QString settings_dir() { return QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME")); }

void fresh_settings() {
    auto s = settings_store::open();
    s->clear();
    s->sync();
}

namespace {
QMutex g_mutex;
QStringList g_messages;

// The list is guarded by the mutex because Qt can log from any thread. Printing happens after the
// lock is released. A failed connection aborts, so the test crashes instead of passing with a slot
// that never fires.
void handler(QtMsgType type, const QMessageLogContext&, const QString& msg) {
    {
        QMutexLocker lock(&g_mutex);
        g_messages << msg;
    }
    std::fprintf(stderr, "%s\n", qPrintable(msg));
    if (type == QtWarningMsg &&
        (msg.startsWith("QObject::connect") || msg.contains("No such slot") ||
         msg.contains("No such signal") || msg.startsWith("QMetaObject::connectSlotsByName"))) {
        std::fprintf(stderr, "FAIL: a signal/slot connection failed: %s\n", qPrintable(msg));
        std::abort();
    }
    if (type == QtFatalMsg) std::abort();
}
}  // namespace

void install_strict_message_handler() {
    qiv_init_resources();
    qInstallMessageHandler(handler);
}

QStringList take_messages() {
    QMutexLocker lock(&g_mutex);
    QStringList out;
    // Swapping returns the collected messages and empties the shared list in one step under the
    // lock.
    out.swap(g_messages);
    return out;
}

namespace {
sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}
}  // namespace

// Binding to port 0 makes the kernel choose a free port. The socket is closed before returning, so
// another process may take the port before the test uses it. The result is 0 when bind fails.
int free_tcp_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
}

bool port_accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

emulator_process::~emulator_process() { stop(); }

bool emulator_process::start(int port, const QStringList& extra, int timeout_ms) {
    // Any previous child is stopped before the unique_ptr below replaces it.
    stop();
    // The emulator's own frame port (2002) unless `extra` says otherwise.
    std::vector<std::string> args = {"--port", std::to_string(port), "--data-port", "2002"};
    for (const QString& a : extra) args.push_back(a.toStdString());
    proc = std::make_unique<zqtest::EmulatorProcess>(args, emulator_path().toStdString());
    if (!proc->ok()) return false;
    // Ready once it said where it listens; the control port then accepts.
    QElapsedTimer t;
    t.start();
    // The loop polls every 20 ms, so a 5000 ms timeout allows about 250 attempts. It gives up
    // early once the child has exited.
    while (!port_accepts(port)) {
        if (t.elapsed() >= timeout_ms || !proc->running()) return false;
        QThread::msleep(20);
    }
    return true;
}

void emulator_process::stop() {
    if (proc) proc->stop(SIGTERM);
}

void emulator_process::kill() {
    if (proc) proc->stop(SIGKILL);
}

QString make_firmware(const QString& dir, const QStringList& args) {
#ifdef ZQ_MKFW_PATH
    QProcess p;
    p.start(QStringLiteral(ZQ_MKFW_PATH), args + QStringList{"--out", dir});
    p.waitForFinished(10000);
    const QStringList made = QDir(dir).entryList({"BOOT_*.bin"});
    // An image counts only if the tool exits with 0 and dir then holds exactly one BOOT_*.bin. An
    // image left there by an earlier call makes the result empty.
    return p.exitCode() == 0 && made.size() == 1 ? QDir(dir).filePath(made.first()) : QString();
#else
    Q_UNUSED(dir);
    Q_UNUSED(args);
    return QString();
#endif
}

bool emulator_process::running() const { return proc && proc->running(); }

QString emulator_process::log() const { return proc ? QString::fromLocal8Bit(proc->log().c_str()) : QString(); }

}  // namespace qiv_test
