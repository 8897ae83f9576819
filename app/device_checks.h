// Checks of the network texts a user types for a device's new addresses.
#pragma once

#include <QString>
#include <vector>

// `msg` holds device address, device port, host address, host port, gateway,
// netmask. Returns the message of the first check that fails, or an empty
// text when the addresses and ports may be sent. Gateway and netmask are not
// checked. Groups or ports too long for a number, and empty address groups,
// fail with the octet or port message.
QString check_network_texts(const std::vector<QString>& msg);

// Progress value carried by a firmware progress acknowledgement: the text
// after the prefix without its last character ("45%" -> 45), read like the
// standard string-to-int conversion (leading blanks and a sign allowed,
// stops at the first non-digit). False when there is no number or it does not
// fit an int.
bool parse_firmware_progress(const std::string& rest, int& value);

// Field of view of the polar grid for a device's serial number [degrees]:
// 80 for the M6 and M7 models (any case), else 120.
float fov_for_serial(const std::string& serial_number);
