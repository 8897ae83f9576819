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
