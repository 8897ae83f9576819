// The library's name and version as it introduces itself: in the log
// (LidarZQ::api_info) and in the hello to the device.
#pragma once

#include <string>

namespace zq {

inline std::string library_info() { return std::string("NAVRIX LidarZQ library v") + ZQ_LIB_VERSION; }

}  // namespace zq
