// What the device models differ in, read from the serial number and the
// grid: the library, the emulator, the converter and the application all ask
// here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zq {
namespace model {

// Position of the revision character in a serial number ('0' or '1').
constexpr std::size_t kRevisionIndex = 6;

// Hardware revision a serial number stands for: its revision character,
// '0' -> 1, '1' -> 2; 0 when the serial number has no such character.
uint8_t hardware_revision(const std::string& serial_number);

// Horizontal field of view [degrees]: 80 for the M6 and M7 models (the
// letters in any case anywhere in the serial number), else 120.
float horizontal_fov_deg(const std::string& serial_number);

// Width of the ambient image for a grid of `cols` columns: three times the
// columns at 192 columns (576), else the columns.
constexpr uint16_t ambient_width(uint16_t cols) { return cols == 192 ? uint16_t(576) : cols; }

}  // namespace model
}  // namespace zq
