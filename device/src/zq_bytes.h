// Little-endian field and array access over byte buffers, and a whole write to a file
// descriptor. Shared by the wire format, the frame file, the firmware image
// and the recorder.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zq {
namespace bytes {

inline void put_u8(uint8_t* p, uint8_t v) { p[0] = v; }
inline void put_u16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void put_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void put_u64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline uint16_t get_u16(const uint8_t* p) { return uint16_t(p[0] | (uint16_t(p[1]) << 8)); }
inline uint32_t get_u32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t get_u64(const uint8_t* p) { return uint64_t(get_u32(p)) | (uint64_t(get_u32(p + 4)) << 32); }
inline void put_f32(uint8_t* p, float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    put_u32(p, v);
}
inline float get_f32(const uint8_t* p) {
    const uint32_t v = get_u32(p);
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}

constexpr bool host_is_little_endian() {
#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__)
    return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
#else
    return false;
#endif
}

// Bulk copies of little-endian arrays of u16 or u32 (plain memcpy on
// little-endian hosts); n elements, bounds are the caller's.
template <typename T>
void put_array(uint8_t* dst, const T* src, std::size_t n) {
    static_assert(sizeof(T) == 2 || sizeof(T) == 4, "u16 or u32 elements");
    if (host_is_little_endian()) {
        if (n) std::memcpy(dst, src, n * sizeof(T));
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (sizeof(T) == 2)
            put_u16(dst + 2 * i, uint16_t(src[i]));
        else
            put_u32(dst + 4 * i, uint32_t(src[i]));
    }
}
template <typename T>
void get_array(T* dst, const uint8_t* src, std::size_t n) {
    static_assert(sizeof(T) == 2 || sizeof(T) == 4, "u16 or u32 elements");
    if (host_is_little_endian()) {
        if (n) std::memcpy(dst, src, n * sizeof(T));
        return;
    }
    for (std::size_t i = 0; i < n; ++i) dst[i] = sizeof(T) == 2 ? T(get_u16(src + 2 * i)) : T(get_u32(src + 4 * i));
}

// Writes all `n` bytes, retrying short writes and interruptions. False on an
// error (errno tells which).
inline bool write_all(int fd, const uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= std::size_t(w);
    }
    return true;
}

}  // namespace bytes
}  // namespace zq
