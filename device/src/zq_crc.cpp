#include "zq_crc.h"

#include <zlib.h>

#include <algorithm>

namespace zq {

uint32_t crc32(const uint8_t* data, std::size_t size, uint32_t crc) {
    uLong c = crc;
    // zlib takes the length as uInt: feed large buffers in pieces.
    while (size > 0) {
        const uInt n = uInt(std::min<std::size_t>(size, 1u << 30));
        c = ::crc32(c, data, n);
        data += n;
        size -= n;
    }
    return uint32_t(c);
}

}  // namespace zq
