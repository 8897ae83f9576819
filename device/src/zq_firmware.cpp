/*
 * Builds, parses and verifies firmware images (a 36-byte header plus payload) and implements the
 * upload exchange that carries them. parse_header holds the header checks that read_header and
 * check_image share; check_image adds the size, length and payload-CRC checks. FwBegin and FwData
 * bodies are packed and unpacked here as fixed u32 fields. ImageReceiver collects decoded blocks
 * strictly in order into one buffer: begin fixes the expected size and CRC, data appends, and
 * finish checks the whole-image CRC before running check_image. reset, or the next begin, discards
 * everything received.
 */
#include "zq_firmware.h"

#include "zq_bytes.h"

#include <cstring>

#include "zq_wire.h"
#include "zq_crc.h"

namespace zq {
namespace fw {

namespace {

using namespace ::zq::bytes;

// Reads two ASCII digits at s[at] as a number, so "07" gives 7. Callers first ensure s is long
// enough and all digits.
int two_digits(const std::string& s, std::size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

// Header checks shared by read_header and check_image; `size` must cover the header.
ImageError parse_header(const uint8_t* data, ImageHeader& h) {
    if (std::memcmp(data, kImageMagic, 4) != 0) return ImageError::BadMagic;
    if (data[4] != kImageFormatVersion) return ImageError::BadVersion;
    // The header CRC covers bytes 0..31 and is stored at 32. It is checked before any header field
    // is read.
    if (zq::crc32(data, 32) != get_u32(data + 32)) return ImageError::BadHeaderCrc;
    h.revision = data[5];
    h.build_stamp.assign(reinterpret_cast<const char*>(data + 8), kStampDigits);
    h.payload_size = get_u32(data + 24);
    h.payload_crc = get_u32(data + 28);
    // Fields are filled before the revision and stamp checks, so on those two errors h is already
    // partly filled.
    if (h.revision != 1 && h.revision != 2) return ImageError::BadRevision;
    if (!valid_build_stamp(h.build_stamp)) return ImageError::BadStamp;
    return ImageError::None;
}

}  // namespace

const char* image_error_text(ImageError e) {
    switch (e) {
    case ImageError::None: return "image is good";
    case ImageError::TooShort: return "file too short for a firmware image";
    case ImageError::TooLarge: return "file larger than any firmware image";
    case ImageError::BadMagic: return "not a firmware image (wrong magic)";
    case ImageError::BadVersion: return "unknown image format version";
    case ImageError::BadHeaderCrc: return "image header corrupt (CRC mismatch)";
    case ImageError::BadRevision: return "image names no valid hardware revision";
    case ImageError::BadStamp: return "image build stamp is not a date and time";
    case ImageError::LengthMismatch: return "image length does not match its header";
    case ImageError::BadPayloadCrc: return "image payload corrupt (CRC mismatch)";
    }
    return "unknown image error";
}

bool valid_build_stamp(const std::string& s) {
    if (s.size() != kStampDigits) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    // The year (digits 0..3) takes any value, and day is bounded by 31 whatever the month.
    const int month = two_digits(s, 4), day = two_digits(s, 6);
    const int hour = two_digits(s, 8), minute = two_digits(s, 10), second = two_digits(s, 12);
    return month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 && minute <= 59 && second <= 59;
}

std::vector<uint8_t> make_image(uint8_t revision, const std::string& build_stamp, const std::vector<uint8_t>& payload) {
    // Refuses what parse_header would later refuse, so any non-empty result passes check_image.
    if ((revision != 1 && revision != 2) || !valid_build_stamp(build_stamp)) return {};
    // For example, with the 32 MiB cap (33554432 bytes) and a 36-byte header, payloads of up to
    // 33554396 bytes are accepted.
    if (payload.size() > kMaxImageSize - kImageHeaderSize) return {};
    // The vector is zero-filled, which leaves the reserved bytes 6..7 and 22..23 at zero.
    std::vector<uint8_t> img(kImageHeaderSize + payload.size(), 0);
    uint8_t* p = img.data();
    std::memcpy(p, kImageMagic, 4);
    p[4] = kImageFormatVersion;
    p[5] = revision;
    std::memcpy(p + 8, build_stamp.data(), kStampDigits);
    put_u32(p + 24, uint32_t(payload.size()));
    put_u32(p + 28, zq::crc32(payload.data(), payload.size()));
    // The header CRC is computed last, after every other header byte is in place.
    put_u32(p + 32, zq::crc32(p, 32));
    if (!payload.empty()) std::memcpy(p + kImageHeaderSize, payload.data(), payload.size());
    return img;
}

ImageError read_header(const uint8_t* data, std::size_t size, ImageHeader& header) {
    if (!data || size < kImageHeaderSize) return ImageError::TooShort;
    return parse_header(data, header);
}

ImageError check_image(const uint8_t* data, std::size_t size, ImageHeader* header) {
    if (!data || size < kImageHeaderSize) return ImageError::TooShort;
    if (size > kMaxImageSize) return ImageError::TooLarge;
    ImageHeader h;
    if (ImageError e = parse_header(data, h); e != ImageError::None) return e;
    // Compare in 64 bits: a payload length near 2^32 must not wrap.
    if (uint64_t(size) != uint64_t(kImageHeaderSize) + h.payload_size) return ImageError::LengthMismatch;
    // The length check just above guarantees that payload_size bytes are present.
    if (zq::crc32(data + kImageHeaderSize, h.payload_size) != h.payload_crc) return ImageError::BadPayloadCrc;
    if (header) *header = h;
    return ImageError::None;
}

std::string image_file_name(uint8_t revision, const std::string& build_stamp) {
    return "BOOT_" + build_stamp + "_rev" + std::to_string(int(revision)) + ".bin";
}

std::string progress_text(int percent) { return kProgressPrefix + std::to_string(percent) + "%"; }

std::string note_text(const std::string& text) { return std::string(kNotePrefix) + "Note: " + text; }

// ---- upload exchange ---------------------------------------------------------------

std::vector<uint8_t> encode_begin(const BeginRequest& b) {
    // 12 bytes: image size, image CRC and block size at offsets 0, 4 and 8.
    std::vector<uint8_t> d(12);
    put_u32(d.data(), b.image_size);
    put_u32(d.data() + 4, b.image_crc);
    put_u32(d.data() + 8, b.block_size);
    return d;
}

std::optional<BeginRequest> decode_begin(const uint8_t* data, std::size_t size) {
    // Only exactly 12 bytes are accepted; longer bodies are rejected, not truncated.
    if (!data || size != 12) return std::nullopt;
    BeginRequest b;
    b.image_size = get_u32(data);
    b.image_crc = get_u32(data + 4);
    b.block_size = get_u32(data + 8);
    return b;
}

std::vector<uint8_t> encode_data(uint32_t offset, const uint8_t* bytes, std::size_t size) {
    std::vector<uint8_t> d(4 + size);
    put_u32(d.data(), offset);
    if (size) std::memcpy(d.data() + 4, bytes, size);
    return d;
}

bool decode_data(const uint8_t* data, std::size_t size, uint32_t& offset, const uint8_t*& bytes, std::size_t& count) {
    // A 4-byte body decodes with count 0. ImageReceiver::data is what refuses an empty block.
    if (!data || size < 4) return false;
    offset = get_u32(data);
    bytes = data + 4;
    count = size - 4;
    return true;
}

ImageReceiver::Result ImageReceiver::begin(const BeginRequest& b) {
    // Any upload in progress is discarded first, even when this request is then refused, which
    // leaves the receiver inactive.
    reset();
    if (b.block_size == 0 || b.block_size > kMaxBlockSize) return Result::BadRequest;
    if (b.image_size > kMaxImageSize) return Result::TooLarge;
    begin_ = b;
    // Reserving image_size up front is bounded by the kMaxImageSize check just above.
    buf_.reserve(b.image_size);
    active_ = true;
    return Result::Ok;
}

ImageReceiver::Result ImageReceiver::data(uint32_t offset, const uint8_t* bytes, std::size_t size) {
    if (!active_) return Result::NotStarted;
    if (size == 0 || size > begin_.block_size) return Result::BadRequest;
    // The offset must equal the byte count already held, so blocks cannot leave gaps or overlap. A
    // resent block therefore gets OutOfOrder.
    if (offset != buf_.size()) return Result::OutOfOrder;
    // The sum is computed in 64 bits so a large offset cannot wrap past the check.
    if (uint64_t(offset) + size > begin_.image_size) return Result::Overflow;
    buf_.insert(buf_.end(), bytes, bytes + size);
    return Result::Ok;
}

ImageError ImageReceiver::finish(ImageHeader* header) {
    // An inactive receiver or an incomplete image both yield LengthMismatch.
    if (!active_ || buf_.size() != begin_.image_size) return ImageError::LengthMismatch;
    // This is the whole-image CRC announced in FwBegin. It is separate from the payload CRC inside
    // the header, which check_image verifies next.
    if (zq::crc32(buf_.data(), buf_.size()) != begin_.image_crc) return ImageError::BadPayloadCrc;
    return check_image(buf_.data(), buf_.size(), header);
}

void ImageReceiver::reset() {
    active_ = false;
    begin_ = BeginRequest{};
    buf_.clear();
    // Asks to release the buffer that begin reserved, up to the image size cap.
    buf_.shrink_to_fit();
}

}  // namespace fw
}  // namespace zq
