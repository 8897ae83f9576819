/*
 * Extracts the integer from a firmware progress acknowledgement after dropping its last character,
 * with the range check done in a wider type.
 */
#include "firmware_progress.h"

#include <cctype>
#include <climits>

bool parse_firmware_progress(const std::string& rest, int& value) {
    if (rest.empty()) return false;
    // The last character, e.g. the "%" of "45%", is dropped unread; "7x%" still yields 7 because
    // the digit loop stops at "x".
    const std::string number = rest.substr(0, rest.size() - 1);
    std::size_t i = 0;
    while (i < number.size() && std::isspace(static_cast<unsigned char>(number[i]))) ++i;
    bool negative = false;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) negative = number[i++] == '-';
    const std::size_t first_digit = i;
    long long v = 0;
    while (i < number.size() && std::isdigit(static_cast<unsigned char>(number[i]))) {
        v = v * 10 + (number[i++] - '0');
        if (v > static_cast<long long>(INT_MAX) + 1) return false;
    }
    if (i == first_digit) return false;
    if (negative) v = -v;
    if (v > INT_MAX || v < INT_MIN) return false;
    value = static_cast<int>(v);
    return true;
}
