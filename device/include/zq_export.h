// Frames of a recording as point-cloud files, one file per frame: PCD
// (binary), PLY (binary little-endian) and CSV.
//
// Plain C++17, no Qt: zq-convert and the program's Export both use it. Every
// file is written under a temporary name in its folder and renamed into place
// once whole, so a cancelled or failed export never leaves a partial file
// under a frame's name. docs/file-formats.md describes the three layouts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zq_types.h"

namespace zq {

class DataFile;

enum class CloudFormat { Pcd, Ply, Csv };

// "pcd", "ply" or "csv" (any case); nullopt for anything else.
std::optional<CloudFormat> cloud_format_from_name(const std::string& name);
// "pcd", "ply", "csv".
const char* cloud_extension(CloudFormat f);

// One exported point: a beam with a return.
struct CloudPoint {
    float x = 0, y = 0, z = 0;  // m, sensor frame: x forward, y left, z up
    float intensity = 0;        // return intensity 0..65535; 0 when the frame carries none
    float range = 0;            // m, along the beam
    uint8_t echo = 1;           // 1 (first) or 2 (second)
    uint16_t row = 0;           // beam row, 0 at the top
    uint16_t column = 0;        // beam column, 0 at the left
    uint64_t time_ns = 0;       // ns since the Unix epoch when the column was measured; 0 = not known
    uint32_t range_mm = 0;      // the range as the device measured it, mm
};

// The points of a frame that have a return (range not 0): echo 1 first, each
// echo row by row, each row column by column. The time of column c is
// start + duration x c / cols (the frame's columns are swept in order over its
// exposure); frames without a start time give time 0 (unknown).
// False (and no points) when the frame has ranges but no direction table
// reached it: its points cannot be placed.
bool frame_points(const NAVRIX::scene_t& frame, std::vector<CloudPoint>& out);

// The whole file of one frame's points. `frame_id` goes into the PLY header
// as a comment.
void encode_cloud(CloudFormat f, const std::vector<CloudPoint>& points, uint64_t frame_id, std::string& out);

// "<stem>_<index, six digits at least>.<extension>", e.g. "run_000042.pcd".
std::string cloud_file_name(const std::string& stem, uint64_t index, CloudFormat f);

// Writes `size` bytes to `path` through a temporary file in the same folder
// that is renamed into place once whole; on any failure the temporary file is
// removed and `path` is as it was. `overwrite` false: fail when `path` exists.
bool write_file_whole(const std::string& path, const void* data, std::size_t size, bool overwrite,
                      std::string* error = nullptr);

// Frames `first`..`last` (indexes into the recording's whole frames,
// inclusive) as one file each in `out_dir`.
struct CloudExport {
    std::string out_dir;  // created when missing
    std::string stem;     // file names' stem; empty: the recording's name without its extension
    CloudFormat format = CloudFormat::Pcd;
    uint64_t first = 0;
    uint64_t last = UINT64_MAX;  // beyond the recording: to its last frame
    bool overwrite = false;      // false: refuse before writing anything when a target exists
};

struct CloudExportResult {
    uint64_t frames = 0;         // frames asked for (after clamping to the recording)
    uint64_t frames_written = 0;
    uint64_t points_written = 0;
    uint64_t bytes_written = 0;
    bool cancelled = false;
    std::string error;                  // what stopped the export (refused, a write error); empty if none
    std::vector<std::string> problems;  // one line per frame left out (damaged, no direction table)
    // Every frame asked for was written.
    bool complete() const { return !cancelled && error.empty() && frames_written == frames && frames > 0; }
};

// The paths of `job` that already exist (`job.first`/`last` clamped to
// `frame_count` frames).
std::vector<std::string> existing_cloud_files(const std::string& recording_path, uint64_t frame_count,
                                              const CloudExport& job);

// Runs `job` on `file`. `progress(done, total)` is called before the first
// frame and after each one; returning false cancels the export before the
// next frame (files already whole stay). Thread-safe in the way DataFile is:
// use a DataFile of its own when another thread plays the same recording.
CloudExportResult export_clouds(DataFile& file, const CloudExport& job,
                                const std::function<bool(uint64_t done, uint64_t total)>& progress = {});
// The same on the recording at `recording_path`, read through a reader of its
// own (a recording that cannot be opened gives its reason in `error`).
CloudExportResult export_clouds(const std::string& recording_path, const CloudExport& job,
                                const std::function<bool(uint64_t done, uint64_t total)>& progress = {});

}  // namespace zq
