// Shared helpers for the Qt Test programs.
#pragma once

#include <QString>
#include <QStringList>

namespace qiv_test {

// Installs a message handler that turns Qt's warnings about failed signal/slot
// connections ("QObject::connect: No such slot ...") into test failures, and
// loads the compiled-in resources. Call first thing in initTestCase().
void install_strict_message_handler();

// Messages that the handler has seen since the last call (and clears them).
QStringList take_messages();

// Path of the emulator program built beside the tests (empty when not built).
inline QString emulator_path() {
#ifdef ZQ_EMULATOR_PATH
    return QStringLiteral(ZQ_EMULATOR_PATH);
#else
    return QString();
#endif
}

}  // namespace qiv_test
