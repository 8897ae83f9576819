/*
 * Validates the device and host addresses and ports a user typed, returning the first failing
 * check's translated message or an empty text. Character checks run before value checks, so the
 * bounded decimal read only sees digits once the dots are split away.
 */
#include "network_texts.h"

#include <QObject>
#include <cstring>

namespace {
bool all_of(const QString& text, const char* allowed) {
    if (text.isEmpty()) return false;
    for (QChar c : text) {
        if (c.unicode() > 127 || !std::strchr(allowed, static_cast<char>(c.unicode()))) return false;
    }
    return true;
}

// Decimal value of a digit string, or -1 when empty or above `limit`.
long long bounded_value(const QString& digits, long long limit) {
    // An empty group, as in "10..1" or after a trailing dot, returns -1 and fails the octet check.
    if (digits.isEmpty()) return -1;
    long long v = 0;
    for (QChar c : digits) {
        v = v * 10 + (c.unicode() - '0');
        if (v > limit) return -1;
    }
    return v;
}

QString tr(const char* text) { return QObject::tr(text); }
}  // namespace

QString check_network_texts(const std::vector<QString>& msg) {
    // Fewer than four entries give the device-address message.
    if (msg.size() < 4) return tr("ZQ IP values must be numeric.");
    const QString &zq_ip = msg[0], &zq_port = msg[1], &pc_ip = msg[2], &pc_port = msg[3];
    if (!all_of(zq_port, "0123456789")) return tr("ZQ Port values must be numeric.");
    if (!all_of(pc_port, "0123456789")) return tr("PC Port values must be numeric.");
    if (!all_of(zq_ip, "0123456789.")) return tr("ZQ IP values must be numeric.");
    if (!all_of(pc_ip, "0123456789.")) return tr("PC IP values must be numeric.");
    for (const QString* ip : {&zq_ip, &pc_ip}) {
        for (const QString& group : ip->split('.')) {
            if (bounded_value(group, 255) < 0)
                return tr("Each octet value in an IP address must be between 0 and 255.");
        }
    }
    for (const QString* port : {&zq_port, &pc_port}) {
        // 65535 itself passes; the early return stops long digit strings before they overflow.
        if (bounded_value(*port, 65535) < 0) return tr("The port value must be less than 65535.");
    }
    return QString();
}
