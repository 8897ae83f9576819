// Log lines of the emulator, on standard error, one per call.
#pragma once

#include <string>

namespace emu {

void log(const std::string& line);

}  // namespace emu
