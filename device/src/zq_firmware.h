// Firmware images and the firmware upload exchange, over byte buffers.
//
// No I/O happens here. The library's uploader, the emulator's receiver, the
// image maker (zq-mkfw) and the tests share these functions.
// docs/discovery-and-firmware.md describes the same layouts byte by byte.
//
// Image layout (all integers little-endian):
//   0   4  magic "ZQFW"
//   4   1  format version (1)
//   5   1  hardware revision (1 or 2)
//   6   2  reserved, 0
//   8  14  build stamp, ASCII digits YYYYMMDDhhmmss (UTC)
//  22   2  reserved, 0
//  24   4  payload length in bytes
//  28   4  CRC-32 of the payload
//  32   4  CRC-32 of bytes 0..31
//  36   .  payload (exactly `payload length` bytes, nothing after it)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zq {
namespace fw {

constexpr uint8_t kImageMagic[4] = {'Z', 'Q', 'F', 'W'};
constexpr uint8_t kImageFormatVersion = 1;
constexpr std::size_t kImageHeaderSize = 36;
constexpr std::size_t kStampDigits = 14;
// Largest image a device accepts (header included), bytes.
constexpr uint32_t kMaxImageSize = 32u * 1024u * 1024u;

struct ImageHeader {
    uint8_t revision = 0;          // hardware revision the image is built for: 1 or 2
    std::string build_stamp;       // 14 digits, YYYYMMDDhhmmss
    uint32_t payload_size = 0;     // bytes after the header
    uint32_t payload_crc = 0;      // CRC-32 (IEEE, as zlib) of the payload
};

enum class ImageError {
    None = 0,
    TooShort,        // fewer bytes than a header
    TooLarge,        // more than kMaxImageSize
    BadMagic,
    BadVersion,      // format version this code does not know
    BadHeaderCrc,
    BadRevision,     // revision byte not 1 or 2
    BadStamp,        // build stamp not 14 digits of a plausible date and time
    LengthMismatch,  // file length != header + payload length
    BadPayloadCrc,
};

// Short English reason, for log lines.
const char* image_error_text(ImageError e);

// True when `stamp` is 14 ASCII digits forming a date and time
// (month 1..12, day 1..31, hour 0..23, minute and second 0..59).
bool valid_build_stamp(const std::string& stamp);

// Builds an image. Returns an empty vector when the revision is not 1 or 2,
// the stamp is not valid, or the result would exceed kMaxImageSize.
std::vector<uint8_t> make_image(uint8_t revision, const std::string& build_stamp, const std::vector<uint8_t>& payload);

// Checks a whole image. On success fills `header` (when given).
ImageError check_image(const uint8_t* data, std::size_t size, ImageHeader* header = nullptr);

// Reads only the header (no length or payload check); for tools that list files.
ImageError read_header(const uint8_t* data, std::size_t size, ImageHeader& header);

// "BOOT_<stamp>_rev<revision>.bin", the name the settings dialog expects.
std::string image_file_name(uint8_t revision, const std::string& build_stamp);

// ---- acknowledgement texts ------------------------------------------------------

constexpr char kProgressPrefix[] = "[FirmWare] Memory Write Percentage = ";  // 37 characters
constexpr char kUploadDone[] = "[FirmWare] Upload Done.";
constexpr char kUploadFail[] = "[FirmWare] FW_Upload_Fail";
// Any other firmware line (reasons, stages) starts with this and with none of the above.
constexpr char kNotePrefix[] = "[FirmWare] ";

// "[FirmWare] Memory Write Percentage = N%"; -1 announces the first block.
std::string progress_text(int percent);
// "[FirmWare] Note: <text>", a line for the log only.
std::string note_text(const std::string& text);

// ---- upload exchange (control messages FwBegin, FwData, FwEnd, FwAbort) ---------
//
// FwBegin body: u32 image size, u32 CRC-32 of the whole image, u32 block size.
// FwData body:  u32 offset, then the block's bytes (at most the block size).
// FwEnd body:   empty. Its reply comes when the device has checked and written the
//               image (status Ok) or refused it (another status; body: reason text).
// FwAbort body: empty; drops a started upload.
// Progress texts travel as Event messages from the device meanwhile.

constexpr uint32_t kDefaultBlockSize = 16u * 1024u;
constexpr uint32_t kMaxBlockSize = 256u * 1024u;

struct BeginRequest {
    uint32_t image_size = 0;
    uint32_t image_crc = 0;
    uint32_t block_size = kDefaultBlockSize;
};

std::vector<uint8_t> encode_begin(const BeginRequest& b);
std::optional<BeginRequest> decode_begin(const uint8_t* data, std::size_t size);

std::vector<uint8_t> encode_data(uint32_t offset, const uint8_t* bytes, std::size_t size);
// On success `bytes` points into `data`.
bool decode_data(const uint8_t* data, std::size_t size, uint32_t& offset, const uint8_t*& bytes, std::size_t& count);

// Device-side collection of one upload: blocks must arrive in order, without
// gaps or overlap, and not beyond the announced size.
class ImageReceiver {
public:
    enum class Result { Ok, NotStarted, BadRequest, TooLarge, OutOfOrder, Overflow };

    Result begin(const BeginRequest& b);
    Result data(uint32_t offset, const uint8_t* bytes, std::size_t size);
    // Whole image present and its CRC-32 as announced: then check_image's verdict.
    // Incomplete or a CRC mismatch: BadPayloadCrc / LengthMismatch.
    ImageError finish(ImageHeader* header);
    void reset();

    bool active() const { return active_; }
    uint32_t received() const { return uint32_t(buf_.size()); }
    uint32_t expected() const { return begin_.image_size; }
    const std::vector<uint8_t>& image() const { return buf_; }

private:
    bool active_ = false;
    BeginRequest begin_;
    std::vector<uint8_t> buf_;
};

}  // namespace fw
}  // namespace zq
