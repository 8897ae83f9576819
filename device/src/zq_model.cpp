/*
 * Derives hardware facts from a serial number string: a revision number from the character at one
 * position, and a horizontal field of view from model markers in the text.
 */
#include "zq_model.h"

#include <cctype>

namespace zq {
namespace model {

uint8_t hardware_revision(const std::string& sn) {
    // A serial too short to reach the index, or with any other character there, gives revision 0.
    if (sn.size() <= kRevisionIndex) return 0;
    if (sn[kRevisionIndex] == '0') return 1;
    if (sn[kRevisionIndex] == '1') return 2;
    return 0;
}

float horizontal_fov_deg(const std::string& serial_number) {
    std::string up(serial_number);
    for (char& c : up) c = char(std::toupper(static_cast<unsigned char>(c)));
    // The match is case-insensitive, so any serial containing "m6" or "M7" anywhere gets 80
    // degrees and every other serial gets 120.
    return (up.find("M6") != std::string::npos || up.find("M7") != std::string::npos) ? 80.f : 120.f;
}

}  // namespace model
}  // namespace zq
