#include "qiv_test_support.h"

#include <QMutex>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>

#include "app_resources.h"

namespace qiv_test {
namespace {
QMutex g_mutex;
QStringList g_messages;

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
    out.swap(g_messages);
    return out;
}

}  // namespace qiv_test
