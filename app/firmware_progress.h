// The number a firmware progress acknowledgement carries.
#pragma once

#include <string>

// Progress value carried by a firmware progress acknowledgement: the text
// after the prefix without its last character ("45%" -> 45), read like the
// standard string-to-int conversion (leading blanks and a sign allowed,
// stops at the first non-digit). False when there is no number or it does not
// fit an int.
bool parse_firmware_progress(const std::string& rest, int& value);
