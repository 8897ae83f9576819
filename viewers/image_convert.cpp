/*
 * Turns a frame's raw ambient, depth and intensity buffers into 8-bit RGB pictures and describes
 * the mapping for a colour legend. wrap_raw_image views a buffer as a matrix without copying it.
 * make_picture normalises that matrix with normalise_to_8bit, optionally equalises it, then maps
 * grey to colour through one of two cached 256-entry tables. When asked, make_picture also fills a
 * colour_scale, and scale_colour replays the same chain for one raw value so a legend matches the
 * pixels.
 */
#include "image_convert.h"
#include "zq_model.h"

#include <algorithm>
#include <iterator>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace qiv {
namespace {

// Colour table, one string per byte of an entry, 256 entries of two
// hexadecimal digits each. Dark blue at 0, cyan-green in the middle, yellow at 255.
const char* const kColormapHex[3] = {
    "03040505060607080809090A0A0B0C0C0D0D0E0F0F10101112121313141515161617181819191A1B1B1C1C1D1D1E1F1F20202122222323242525262627282829"
    "292A2A2B2B2B2C2C2D2D2E2E2E2F2F3030313131323233333334343535363636373738383939393A3A3B3B3C3C3C3D3D3E3E3E3F3F4040414142424243434444"
    "4647494B4D4F50525456585A5C5D5F61636566686A6C6E6F71737577787A7C7E8081838587898A8C8E9091939597999A9C9EA0A2A3A5A7A9ABACAEB0B2B4B5B7"
    "B8B9BBBCBDBEBFC0C2C3C4C5C6C7C8C9CBCCCDCECFD0D1D2D4D5D6D7D8D9DADBDDDEDFE0E1E2E3E4E6E7E8E9EAEBECEDEFF0F1F2F3F4F5F6F8F9FAFBFCFDFEFE",
    "12131517181A1B1D1E202123252628292B2C2E2F3132343637393A3C3D3F4042434547484A4B4D4E505153545658595B5C5E5F6162646567696A6C6D6F707274"
    "75767778797A7C7D7E7F8081828384858688898A8B8C8D8E8F9091929495969798999A9B9C9D9FA0A1A2A3A4A5A6A7A8A9ABACADAEAFB0B1B2B4B5B6B7B8B9BA"
    "BBBCBDBEBFC0C1C2C4C5C6C7C8C9CACBCCCECFD0D1D2D3D4D5D6D7D8D9DADCDDDEDFE0E1E2E3E4E5E6E7E8EAEBECEDEEEFF0F1F2F3F4F5F7F8F9FAFBFCFDFEFF"
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
    "6B6C6D6E6F7071727273747576777878797A7B7C7D7E7E7F80818283848485868788898A8A8B8C8D8E8F9090919293949596979798999A9B9C9D9D9E9FA0A1A2"
    "A2A3A3A3A4A4A4A4A5A5A5A6A6A6A7A7A7A8A8A8A9A9A9A9AAAAAAABABABACACACADADADAEAEAEAEAFAFAFB0B0B0B1B1B1B2B2B2B3B3B3B3B4B4B4B5B5B5B6B6"
    "B5B4B3B2B1AFAFAEACABAAA9A8A7A6A5A4A2A1A09F9E9D9C9B9A9998979694939291908F8E8D8C8B8A8988868584838281807F7E7D7C7B797877767574737271"
    "6F6D6B6968666462605F5D5B5958565452514F4D4B4948464442413F3D3B3A38363433312F2D2B2A28262423211F1D1C1A18161513110F0D0C0A080605020101",
};

// Digits and upper-case letters are decoded directly; any other character is treated as a
// lower-case letter.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return c - 'a' + 10;
}

// String ch fills byte ch of every entry, so the entries come out in red, green, blue order; each
// string must hold at least 512 digits.
cv::Mat build_colormap() {
    cv::Mat lut(1, 256, CV_8UC3);
    for (int ch = 0; ch < 3; ++ch) {
        const char* s = kColormapHex[ch];
        for (int v = 0; v < 256; ++v)
            lut.at<cv::Vec3b>(0, v)[ch] =
                static_cast<uchar>(hex_digit(s[2 * v]) * 16 + hex_digit(s[2 * v + 1]));
    }
    return lut;
}

cv::Mat build_jet_rgb() {
    cv::Mat ramp(1, 256, CV_8U);
    for (int v = 0; v < 256; ++v) ramp.at<uchar>(0, v) = static_cast<uchar>(v);
    cv::Mat bgr, rgb;
    // The library's colour maps come out blue-green-red, and the swap lets depth share the RGB
    // look-up path used by the other kinds.
    cv::applyColorMap(ramp, bgr, cv::COLORMAP_JET);
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return rgb;
}

}  // namespace

// Column counts that do not fit in 16 bits are returned unchanged instead of being truncated by
// the cast.
int ambient_width(int cols) { return cols < 0 || cols > 65535 ? cols : zq::model::ambient_width(uint16_t(cols)); }

cv::Mat wrap_raw_image(const NAVRIX::LidarZQ::scene_t& scene, image_kind kind, int echo) {
    const int rows = scene.rows;
    const int cols = scene.cols;
    if (rows <= 0 || cols <= 0) return cv::Mat();
    const size_t cells = static_cast<size_t>(rows) * static_cast<size_t>(cols);
    switch (kind) {
    case image_kind::ambient: {
        const auto& src = scene.ambient_image;
        if (src.empty()) return cv::Mat();
        int width = ambient_width(cols);
        // With an ambient width of 576 and 4 rows, a buffer of 768 values is too short for 4 x 576
        // but holds 4 x 192, so it is taken at 192 columns.
        if (src.size() < static_cast<size_t>(rows) * static_cast<size_t>(width)) {
            // A device that sends the ambient image at grid width only.
            if (width != cols && src.size() >= cells)
                width = cols;
            else
                return cv::Mat();
        }
        // The matrix points into the scene's buffer, so it is valid only while the scene lives and
        // must not be written through; the unsigned 32-bit values are read as signed.
        return cv::Mat(rows, width, CV_32SC1, const_cast<uint32_t*>(src.data()));
    }
    case image_kind::depth: {
        if (echo < 0 || static_cast<size_t>(echo) >= scene.depth_image.size()) return cv::Mat();
        const auto& src = scene.depth_image[static_cast<size_t>(echo)];
        if (src.size() < cells) return cv::Mat();
        return cv::Mat(rows, cols, CV_32SC1, const_cast<uint32_t*>(src.data()));
    }
    case image_kind::intensity: {
        if (echo < 0 || static_cast<size_t>(echo) >= scene.intensity_image.size()) return cv::Mat();
        const auto& src = scene.intensity_image[static_cast<size_t>(echo)];
        if (src.size() < cells) return cv::Mat();
        return cv::Mat(rows, cols, CV_16UC1, const_cast<uint16_t*>(src.data()));
    }
    }
    return cv::Mat();
}

void normalise_to_8bit(const cv::Mat& raw, image_settings& s, cv::Mat& out, double* lo_hi) {
    double lo, hi;
    if (s.auto_norm) {
        // minMaxLoc needs a single-channel input, which every matrix from wrap_raw_image is.
        cv::minMaxLoc(raw, &lo, &hi);
        if (lo_hi) {
            lo_hi[0] = lo;
            lo_hi[1] = hi;
        }
        // The range is reported before this return, so a legend for a flat image gets lo == hi.
        if (hi == lo) {
            // Flat image: nothing to stretch.
            out.create(raw.size(), CV_8UC1);
            out.setTo(cv::Scalar(0));
            return;
        }
    } else {
        lo = s.min_val;
        if (s.max_val == lo) s.max_val = lo + 1.0;
        hi = s.max_val;
        if (lo_hi) {
            lo_hi[0] = lo;
            lo_hi[1] = hi;
        }
    }
    const double scale = 255.0 / (hi - lo);
    // convertTo computes raw x 255/(hi - lo) - lo x 255/(hi - lo), then rounds and saturates: with
    // lo 1000 and hi 3000, the value 2200 gives 153, 500 gives 0 and 4000 gives 255.
    raw.convertTo(out, CV_8U, scale, -(lo / (hi - lo)) * 255.0);
}

const cv::Mat& image_colormap() {
    // Built on the first call and reused by every later one.
    static const cv::Mat lut = build_colormap();
    return lut;
}

const cv::Mat& jet_colormap_rgb() {
    static const cv::Mat lut = build_jet_rgb();
    return lut;
}

cv::Mat make_picture(const cv::Mat& raw, image_kind kind, image_settings& s, colour_scale* scale) {
    if (raw.empty()) return cv::Mat();
    cv::Mat grey;
    double lo_hi[2] = {0.0, 1.0};
    normalise_to_8bit(raw, s, grey, lo_hi);
    // normalise_to_8bit writes lo_hi in both of its branches, so these defaults never reach the
    // scale.
    if (scale) {
        scale->valid = true;
        scale->kind = kind;
        scale->map = s.grey_mode ? colour_scale::grey
                     : kind == image_kind::depth ? colour_scale::jet
                                                 : colour_scale::table;
        scale->lo = lo_hi[0];
        scale->hi = lo_hi[1];
        scale->equalised = s.hist_mode;
        for (int g = 0; g < 256; ++g) scale->grey_to_level[static_cast<size_t>(g)] = static_cast<std::uint8_t>(g);
    }
    if (s.hist_mode) {
        if (scale) {
            // Read the equalisation back from the pictures themselves: grey g
            // became eq[g]. A grey no pixel has takes the level of the grey
            // below it (as the equalisation's own table does).
            const cv::Mat before = grey.clone();
            cv::equalizeHist(grey, grey);
            int eq[256];
            std::fill(std::begin(eq), std::end(eq), -1);
            for (int r = 0; r < grey.rows; ++r) {
                const uchar* b = before.ptr<uchar>(r);
                const uchar* a = grey.ptr<uchar>(r);
                // Equalisation maps equal greys to equal levels, so the last pixel seen for each
                // grey gives that grey's level.
                for (int c = 0; c < grey.cols; ++c) eq[b[c]] = a[c];
            }
            int last = 0;
            // Greys below the smallest one present keep the initial level 0: with only greys 10
            // and 200 present, greys 0..9 get 0, 11..199 copy eq[10] and 201..255 copy eq[200].
            for (int g = 0; g < 256; ++g) {
                if (eq[g] >= 0) last = eq[g];
                scale->grey_to_level[static_cast<size_t>(g)] = static_cast<std::uint8_t>(last);
            }
        } else {
            cv::equalizeHist(grey, grey);
        }
    }

    cv::Mat picture;
    if (s.grey_mode) {
        // All three channels are equal, so byte order does not matter for grey pictures.
        cv::cvtColor(grey, picture, cv::COLOR_GRAY2BGR);
    } else {
        // Both maps as one table look-up over the three-channel grey picture:
        // the colour table for ambient and intensity, JET (already in
        // red-green-blue order) for depth.
        cv::Mat grey3;
        // A three-channel table needs a three-channel source, and channel k is mapped through byte
        // k of the table; with equal inputs, byte k becomes the k-th colour byte of the grey's
        // entry.
        cv::cvtColor(grey, grey3, cv::COLOR_GRAY2BGR);
        cv::LUT(grey3, kind == image_kind::depth ? jet_colormap_rgb() : image_colormap(), picture);
    }
    return picture;
}

std::array<std::uint8_t, 3> scale_colour(const colour_scale& scale, double raw) {
    // The grey of normalise_to_8bit: 0 for a flat picture, else the value
    // scaled over lo..hi, rounded and clamped as the conversion to 8 bits does.
    int grey = 0;
    if (scale.hi != scale.lo) {
        const double g = (raw - scale.lo) * 255.0 / (scale.hi - scale.lo);
        // saturate_cast rounds and clamps to 0..255 as convertTo does, so raw values outside
        // lo..hi take the end colours.
        grey = cv::saturate_cast<uchar>(g);
    }
    const int level = scale.grey_to_level[static_cast<size_t>(grey)];
    switch (scale.map) {
    case colour_scale::grey: return {std::uint8_t(level), std::uint8_t(level), std::uint8_t(level)};
    case colour_scale::jet: {
        const cv::Vec3b c = jet_colormap_rgb().at<cv::Vec3b>(0, level);
        return {c[0], c[1], c[2]};
    }
    // The table map, and any other map value, use the ambient and intensity colour table.
    default: {
        const cv::Vec3b c = image_colormap().at<cv::Vec3b>(0, level);
        return {c[0], c[1], c[2]};
    }
    }
}

}  // namespace qiv
