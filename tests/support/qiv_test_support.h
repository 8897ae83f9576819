// Shared helpers for the Qt Test programs.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <memory>

#include "emulator_process.h"

namespace qiv_test {

// Installs a message handler that turns Qt's warnings about failed signal/slot
// connections ("QObject::connect: No such slot ...") into test failures, and
// loads the compiled-in resources. Call first thing in initTestCase().
void install_strict_message_handler();

// Messages that the handler has seen since the last call (and clears them).
QStringList take_messages();

// Settings: every test program runs with XDG_CONFIG_HOME pointing to a fresh
// folder of its own (set before main() runs), so the program's QSettings
// never reach the user's. settings_dir() is that folder; fresh_settings()
// forgets everything saved so far in this program (call it in init() where a
// test needs the defaults).
QString settings_dir();
void fresh_settings();

// Path of the emulator program built beside the tests (empty when not built).
inline QString emulator_path() {
#ifdef ZQ_EMULATOR_PATH
    return QStringLiteral(ZQ_EMULATOR_PATH);
#else
    return QString();
#endif
}

// The device emulator as a child process on 127.0.0.1 (tests run inside a
// private network namespace). Stopped and reaped by the destructor.
class emulator_process {
public:
    ~emulator_process();
    // Starts `zq-emulator --ip 127.0.0.1 --port <port> <extra>` and waits (at
    // most `timeout_ms`) until its control port accepts connections.
    bool start(int port, const QStringList& extra = {}, int timeout_ms = 5000);
    void stop();  // SIGTERM, then SIGKILL after 5 s
    void kill();  // SIGKILL at once (a device that vanishes)
    bool running() const;
    QString log() const;  // what it wrote on standard error so far

private:
    std::unique_ptr<zqtest::EmulatorProcess> proc;
};

// Makes a firmware image with zq-mkfw (`args` such as {"--rev", "2"}) in
// the folder `dir`, named by the tool as a user gets it; returns its path,
// or an empty text when the tool is not built or fails.
QString make_firmware(const QString& dir, const QStringList& args);

// A TCP port on 127.0.0.1 that is free right now.
int free_tcp_port();

// True when something accepts TCP connections on 127.0.0.1:port.
bool port_accepts(int port);

}  // namespace qiv_test
