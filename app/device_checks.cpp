/*
 * Pure checks on user-entered text: they validate device and host addresses and ports, read the
 * number out of a firmware progress acknowledgement, and pick the polar grid's field of view from
 * a serial number. The address check runs a character filter first, then a bounded decimal read on
 * each dot-separated group and each port. That order means the bounded read only ever sees digits.
 */
#include "device_checks.h"

#include <QObject>
#include <cctype>
#include <cstring>
#include <climits>
#include <string>

namespace {
// True only when the text is non-empty and every character is ASCII and found in allowed.
bool all_of(const QString& text, const char* allowed) {
    if (text.isEmpty()) return false;
    for (QChar c : text) {
        if (c.unicode() > 127 || !std::strchr(allowed, static_cast<char>(c.unicode()))) return false;
    }
    return true;
}

// Decimal value of a digit string, or -1 when empty or above `limit`.
long long bounded_value(const QString& digits, long long limit) {
    if (digits.isEmpty()) return -1;
    long long v = 0;
    for (QChar c : digits) {
        // all_of has already checked the digits; the early return keeps v small, e.g. "256" goes
        // 2, 25, 256 and fails against 255.
        v = v * 10 + (c.unicode() - '0');
        if (v > limit) return -1;
    }
    return v;
}

QString tr(const char* text) { return QObject::tr(text); }
}  // namespace

QString check_network_texts(const std::vector<QString>& msg) {
    // With fewer than four entries the device-address message is returned.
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
        // The limit is inclusive: 65535 passes, 65536 fails.
        if (bounded_value(*port, 65535) < 0) return tr("The port value must be less than 65535.");
    }
    return QString();
}

bool parse_firmware_progress(const std::string& rest, int& value) {
    if (rest.empty()) return false;
    const std::string number = rest.substr(0, rest.size() - 1);
    std::size_t i = 0;
    while (i < number.size() && std::isspace(static_cast<unsigned char>(number[i]))) ++i;
    bool negative = false;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) negative = number[i++] == '-';
    const std::size_t first_digit = i;
    long long v = 0;
    while (i < number.size() && std::isdigit(static_cast<unsigned char>(number[i]))) {
        v = v * 10 + (number[i++] - '0');
        // INT_MAX + 1 is allowed so that a leading minus can still reach INT_MIN; anything larger
        // stops before v could overflow.
        if (v > static_cast<long long>(INT_MAX) + 1) return false;
    }
    if (i == first_digit) return false;
    if (negative) v = -v;
    if (v > INT_MAX || v < INT_MIN) return false;
    value = static_cast<int>(v);
    return true;
}

float fov_for_serial(const std::string& serial_number) {
    std::string upper(serial_number);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Matches anywhere in the serial after upper-casing, e.g. "xm7-01" becomes "XM7-01" and gives
    // 80.
    return (upper.find("M6") != std::string::npos || upper.find("M7") != std::string::npos) ? 80.0f : 120.0f;
}
