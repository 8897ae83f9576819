// The device model as the window sees it: the polar grid's field of view for
// a serial number. The rule itself is the device library's (zq_model.h).
#pragma once

#include <string>

#include "zq_model.h"

inline float fov_for_serial(const std::string& serial_number) { return zq::model::horizontal_fov_deg(serial_number); }
