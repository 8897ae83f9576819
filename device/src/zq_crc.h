// CRC-32 (IEEE 802.3, reflected, as zlib computes it): the one checksum of
// the control stream, the firmware image and the frame file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zq {

// The CRC-32 of `data`; pass the CRC of earlier bytes as `crc` to continue it
// over more (crc32(b, nb, crc32(a, na)) == CRC of a followed by b).
uint32_t crc32(const uint8_t* data, std::size_t size, uint32_t crc = 0);

}  // namespace zq
