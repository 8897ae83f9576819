// Conversions between recordings: any data file to a ZQ frame file or to a
// capture.
#pragma once

#include <cstdint>
#include <string>

#include "zq_data_file.h"
#include "zq_pcap.h"

namespace zq {

// ---- conversions ------------------------------------------------------------------

// Writes every frame of `in` (and its direction tables) as a ZQ frame file,
// partial frames with their packet counts and map. `overwrite` false: fail
// when `path` exists. Frames that turn out damaged on reading are left out;
// `frames_written` receives the count.
bool write_bin(DataFile& in, const std::string& path, bool overwrite, std::string* error = nullptr,
               uint64_t* frames_written = nullptr);

// Writes every frame of `in` as a capture, as a device at `device` would
// have sent it to `host`: direction tables first, then each frame cut into
// datagrams at its chunk size, of a partial frame only those that arrived
// (time stamps: the frame's arrival time, or its start time when unknown).
bool write_pcap(DataFile& in, const std::string& path, const pcap::Endpoint& device, const pcap::Endpoint& host,
                bool overwrite, std::string* error = nullptr, uint64_t* frames_written = nullptr);

}  // namespace zq
