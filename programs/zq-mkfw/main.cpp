// zq-mkfw: writes a firmware image (format in docs/discovery-and-firmware.md)
// named BOOT_<stamp>_rev<r>.bin, for tests and for trying the upload with
// the emulator. Can spoil the image on purpose.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "zq_firmware.h"
#include "zq_wire.h"
#include "zq_crc.h"

namespace {

const char kHelp[] =
    "Usage: zq-mkfw --rev 1|2 [OPTION]...\n"
    "Writes a firmware image BOOT_<stamp>_rev<r>.bin and prints its path.\n"
    "\n"
    "  --rev R          hardware revision in the name and the header (1 or 2)\n"
    "  --stamp DIGITS   build stamp YYYYMMDDhhmmss (default: now, UTC)\n"
    "  --size BYTES     payload size (default 262144)\n"
    "  --seed N         payload content seed (default 1)\n"
    "  --out PATH       a folder to write into (default .), or a file name ending in .bin\n"
    "  --header-rev R   revision written into the header only (the name keeps --rev):\n"
    "                   an image that passes the name check but not the device's\n"
    "  --corrupt KIND   spoil the image: payload (one byte flipped), header (one\n"
    "                   byte flipped, CRC left), truncate (last byte missing),\n"
    "                   magic (not an image at all)\n"
    "  --help           this text\n";

std::string now_stamp() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    // gmtime_r gives UTC; 14 digits and the terminator fit the 16-byte buffer.
    gmtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    return buf;
}

// The whole string must be a base-10 number within [lo, hi], and out is left unchanged on failure.
// strtol accepts leading blanks and a sign, and an overflowing value is clamped and then fails the
// range check.
bool to_long(const std::string& s, long lo, long hi, long& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if (*end || v < lo || v > hi) return false;
    out = v;
    return true;
}

int usage(const std::string& msg) {
    std::cerr << "zq-mkfw: " << msg << "\n\n" << kHelp;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    long rev = 0, header_rev = 0, size = 262144, seed = 1;
    std::string stamp = now_stamp(), out = ".", corrupt;
    // Every option but --help takes the next argument as its value; a repeated option keeps its
    // last value.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::cout << kHelp;
            return 0;
        }
        if (i + 1 >= argc) return usage(a + ": missing value");
        const std::string v = argv[++i];
        bool ok = true;
        if (a == "--rev") ok = to_long(v, 1, 2, rev);
        else if (a == "--header-rev") ok = to_long(v, 0, 255, header_rev);
        else if (a == "--stamp") { stamp = v; ok = zq::fw::valid_build_stamp(v); }
        else if (a == "--size") ok = to_long(v, 0, long(zq::fw::kMaxImageSize - zq::fw::kImageHeaderSize), size);
        else if (a == "--seed") ok = to_long(v, 0, 2147483647L, seed);
        else if (a == "--out") out = v;
        else if (a == "--corrupt") {
            corrupt = v;
            ok = v == "payload" || v == "header" || v == "truncate" || v == "magic";
        } else return usage(a + ": unknown option");
        if (!ok) return usage(a + ": invalid value \"" + v + "\"");
    }
    // rev stays 0 unless a valid --rev was given, since that option accepts only 1 or 2.
    if (!rev) return usage("--rev is required");

    std::vector<uint8_t> payload(static_cast<std::size_t>(size));
    uint32_t x = uint32_t(seed) * 2654435761u + 1;
    // A deterministic xorshift keeps each byte's low 8 bits, so the same seed and size always give
    // the same payload.
    for (auto& b : payload) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x);
    }
    auto img = zq::fw::make_image(uint8_t(rev), stamp, payload);
    if (img.empty()) return usage("cannot build the image");
    // The header revision goes into byte 5, and the CRC over bytes 0 to 31 is written again,
    // little-endian, into bytes 32 to 35, so the header stays self-consistent. A value of 0 leaves
    // the header as made.
    if (header_rev) {
        img[5] = uint8_t(header_rev);
        const uint32_t crc = zq::crc32(img.data(), 32);
        for (int i = 0; i < 4; ++i) img[32 + i] = uint8_t(crc >> (8 * i));
    }
    // Corruption comes after the header rewrite, so that CRC does not repair it.
    if (corrupt == "payload") {
        if (payload.empty()) return usage("--corrupt payload needs a payload (--size > 0)");
        // Example: the default 262144-byte payload gets its byte at offset 131072 flipped.
        img[zq::fw::kImageHeaderSize + payload.size() / 2] ^= 0x5A;
    } else if (corrupt == "header") {
        // Byte 10 lies inside the 32 bytes the header CRC covers, and the CRC is not updated.
        img[10] ^= 0x01;
    } else if (corrupt == "truncate") {
        img.pop_back();
    } else if (corrupt == "magic") {
        img[0] = 'X';
    }

    std::string path = out;
    // A value ending in .bin is used as the file name; anything else is a folder. For example,
    // "build" becomes "build/" plus the generated name, and an empty value writes into the current
    // directory.
    if (path.size() < 4 || path.compare(path.size() - 4, 4, ".bin") != 0) {
        if (!path.empty() && path.back() != '/') path += '/';
        path += zq::fw::image_file_name(uint8_t(rev), stamp);
    }
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(img.data()), std::streamsize(img.size()));
    f.close();
    // The stream state after close() covers a failed open as well as a failed write.
    if (!f) {
        std::cerr << "zq-mkfw: cannot write " << path << "\n";
        return 1;
    }
    std::cout << path << "\n";
    return 0;
}
