// Arbitrary bytes as a firmware image file, into the image checker and the
// device-side receiver of an upload; and as FwBegin / FwData bodies into
// their decoders.
//
// Checks beyond "no crash": an accepted image has a valid revision, build
// stamp and length, and the image maker builds it again from its header and
// payload (byte for byte when its reserved bytes are 0); the header reader
// agrees with the checker; an upload of the bytes in blocks ends with the
// checker's verdict; decoded requests encode back to what they were.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "zq_firmware.h"
#include "zq_crc.h"

namespace {

namespace fw = zq::fw;

bool same(const fw::ImageHeader& a, const fw::ImageHeader& b) {
    return a.revision == b.revision && a.build_stamp == b.build_stamp && a.payload_size == b.payload_size &&
           a.payload_crc == b.payload_crc;
}

void check_image(const uint8_t* data, std::size_t size) {
    fw::ImageHeader h;
    const fw::ImageError e = fw::check_image(data, size, &h);
    if (fw::image_error_text(e) == nullptr) std::abort();

    fw::ImageHeader rh;
    const fw::ImageError re = fw::read_header(data, size, rh);
    if (e == fw::ImageError::None) {
        if (re != fw::ImageError::None || !same(h, rh)) std::abort();
        if ((h.revision != 1 && h.revision != 2) || !fw::valid_build_stamp(h.build_stamp)) std::abort();
        if (size != fw::kImageHeaderSize + h.payload_size) std::abort();
        const std::vector<uint8_t> payload(data + fw::kImageHeaderSize, data + size);
        const auto again = fw::make_image(h.revision, h.build_stamp, payload);
        fw::ImageHeader ah;
        if (fw::check_image(again.data(), again.size(), &ah) != fw::ImageError::None || !same(h, ah)) std::abort();
        const bool reserved_zero = data[6] == 0 && data[7] == 0 && data[22] == 0 && data[23] == 0;
        if (reserved_zero && !std::equal(again.begin(), again.end(), data, data + size)) std::abort();
    } else if (re == fw::ImageError::None) {
        // A good header: only the size or the payload can be wrong.
        if (e != fw::ImageError::TooLarge && e != fw::ImageError::LengthMismatch && e != fw::ImageError::BadPayloadCrc)
            std::abort();
    }

    // The same bytes uploaded in blocks of a size the last byte chooses.
    if (size == 0 || size > fw::kMaxImageSize) return;
    fw::BeginRequest b;
    b.image_size = uint32_t(size);
    b.image_crc = zq::crc32(data, size);
    b.block_size = 1 + uint32_t(data[size - 1]) * 97;
    fw::ImageReceiver r;
    if (r.begin(b) != fw::ImageReceiver::Result::Ok) return;
    for (std::size_t at = 0; at < size; at += b.block_size) {
        const std::size_t n = std::min<std::size_t>(b.block_size, size - at);
        if (r.data(uint32_t(at), data + at, n) != fw::ImageReceiver::Result::Ok) std::abort();
    }
    if (r.received() != size) std::abort();
    // Past the end is refused.
    const uint8_t extra = 0;
    if (r.data(uint32_t(size), &extra, 1) == fw::ImageReceiver::Result::Ok) std::abort();
    fw::ImageHeader fh;
    const fw::ImageError fe = r.finish(&fh);
    if (fe != e || (fe == fw::ImageError::None && !same(fh, h))) std::abort();
}

void check_requests(const uint8_t* data, std::size_t size) {
    if (auto b = fw::decode_begin(data, size)) {
        const auto enc = fw::encode_begin(*b);
        auto back = fw::decode_begin(enc.data(), enc.size());
        if (!back || back->image_size != b->image_size || back->image_crc != b->image_crc ||
            back->block_size != b->block_size)
            std::abort();
    }
    uint32_t offset = 0;
    const uint8_t* bytes = nullptr;
    std::size_t count = 0;
    if (fw::decode_data(data, size, offset, bytes, count)) {
        if (bytes < data || bytes + count > data + size) std::abort();
        const auto enc = fw::encode_data(offset, bytes, count);
        if (!std::equal(enc.begin(), enc.end(), data, data + size)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    check_image(data, size);
    check_requests(data, size);
    return 0;
}
