/*
 * Converts a DataFile recording into either a ZQ frame file, through binfile::Writer, or a pcap
 * capture built by re-encoding each frame into UDP datagrams. Both paths walk the input in index
 * order with read_raw and skip frames that fail to read. Both report a frame count and an error
 * text through optional out-pointers. The pcap path writes the calibration packets once, then each
 * frame's packets, and collects records in a memory buffer that it flushes to the file descriptor
 * in large batches.
 */
#include "zq_file_convert.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "zq_binfile.h"
#include "zq_wire.h"

namespace zq {

bool write_bin(DataFile& in, const std::string& path, bool overwrite, std::string* error, uint64_t* frames_written) {
    binfile::Writer w;
    if (!w.open(path, overwrite, error)) return false;
    bool ok = true;
    // Calibrations go in before any frame. Once a write fails, && short-circuits, so no later
    // write is attempted.
    for (const auto& cal : in.calibrations()) ok = ok && w.write_calibration(cal);
    RawFrame f;
    for (std::size_t i = 0; ok && i < in.size(); ++i) {
        // A frame that fails to read is skipped and does not fail the conversion.
        if (!in.read_raw(i, f)) continue;
        ok = w.write_frame(f.meta, f.payload.data(), f.payload.size(), f.arrival_ns, f.have);
    }
    if (frames_written) *frames_written = w.frames();
    // close runs even after a failed write, so the file is always closed, and its result is folded
    // into ok.
    ok = w.close() && ok;
    // A generic message is set only when the writer left no more specific one.
    if (!ok && error && error->empty()) *error = path + ": write error";
    return ok;
}

bool write_pcap(DataFile& in, const std::string& path, const pcap::Endpoint& device, const pcap::Endpoint& host,
                bool overwrite, std::string* error, uint64_t* frames_written) {
    // This check happens before open, so a family mismatch leaves nothing on disk.
    if (device.v6 != host.v6) {
        if (error) *error = "device and host addresses must be of the same family";
        return false;
    }
    // Without overwrite, O_EXCL makes open fail when the path exists. With overwrite, O_TRUNC
    // empties an existing file.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL);
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) {
        if (error) *error = path + ": " + std::strerror(errno);
        return false;
    }
    std::vector<uint8_t> buf;
    bool ok = true;
    // Writes out the whole buffer, retrying on EINTR and advancing past short writes. A zero or
    // failing write sets ok false and stops the loop. The buffer is cleared in every case.
    auto flush = [&]() {
        const uint8_t* p = buf.data();
        std::size_t n = buf.size();
        while (ok && n > 0) {
            ssize_t w = ::write(fd, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) ok = false;
            else p += w, n -= std::size_t(w);
        }
        buf.clear();
    };
    const auto header = pcap::file_header();
    buf.assign(header.begin(), header.end());
    // IP identification counter, incremented once per record across the whole capture. It wraps
    // from 65535 back to 0.
    uint16_t ip_id = 0;
    uint64_t written = 0;
    RawFrame f;
    wire::FrameContent content;
    bool calibrations_written = false;
    for (std::size_t i = 0; ok && i < in.size(); ++i) {
        if (!in.read_raw(i, f)) continue;
        // An unknown arrival time (0) falls back to the frame's start time.
        const uint64_t t = f.arrival_ns ? f.arrival_ns : f.meta.start_ns;
        // Calibrations go in once, just before the first readable frame, and share its timestamp.
        // With no readable frame, no calibration is written.
        if (!calibrations_written) {
            calibrations_written = true;
            for (const auto& cal : in.calibrations())
                for (const auto& d : wire::encode_calibration_packets(cal))
                    ok = ok && pcap::append_udp_record(buf, t, device, host, d.data(), d.size(), ip_id++);
        }
        // A payload whose size disagrees with its meta is dropped silently and not counted.
        if (!wire::decode_frame_payload(f.meta, f.payload.data(), f.payload.size(), content)) continue;
        const auto packets = wire::encode_frame(content, f.meta.chunk_size);
        // An empty have means every packet is written. Otherwise packet k is written only when
        // have[k] is set, and indices past the end of have are skipped.
        for (std::size_t k = 0; k < packets.size(); ++k)
            if (f.have.empty() || (k < f.have.size() && f.have[k]))
                ok = ok && pcap::append_udp_record(buf, t, device, host, packets[k].data(), packets[k].size(), ip_id++);
        ++written;
        // 4u << 20 is 4 MiB. Flushing here bounds memory use while keeping each write large.
        if (buf.size() >= (4u << 20)) flush();
    }
    flush();
    // close can report a deferred write error, so its result joins ok.
    ok = (::close(fd) == 0) && ok;
    if (frames_written) *frames_written = written;
    // Unlike write_bin, any failure, including a failed flush, replaces error with this generic
    // message.
    if (!ok && error) *error = path + ": write error";
    return ok;
}

}  // namespace zq
