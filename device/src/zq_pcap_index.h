// The index of a capture (pcap or pcapng) as a data file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zq_assembler.h"
#include "zq_data_file.h"
#include "zq_pcap.h"

namespace zq {

// Frames of a capture are put together by the live link's frame collector,
// with the records' time stamps as arrival times; the index notes where each
// frame's packets lie, and fetch() reads them back.
class PcapFile : public DataFile, private FrameCollector::Listener {
public:
    PcapFile(std::string path, int fd, uint64_t size, const pcap::CaptureWalker& w)
        : DataFile(w.pcapng() ? Format::Pcapng : Format::Pcap, std::move(path), fd, size), walker_(w),
          fetch_walker_(w), ranges_(collector_.slots()) {}

    bool build_index() override;

protected:
    bool fetch(const FrameRef& ref, RawFrame& out) override;

private:
    // Calls `on_record` for every record in [begin, end) through `buf`;
    // false on a read error or (with `cancellable`) when cancelled.
    template <typename OnRecord>
    bool walk(pcap::CaptureWalker& walker, uint64_t begin, uint64_t end, std::vector<uint8_t>& buf,
              OnRecord&& on_record, DataFileStats* st, bool cancellable);
    void index_record(const pcap::Record& r);
    bool from_device(const pcap::UdpDatagram& u) const { return have_device_ && u.source == device_; }

    void frame_opened(std::size_t slot, const FrameState& f) override;
    void packet_taken(std::size_t slot, const FrameState& f, const wire::FramePacket& p) override;
    void frame_closed(std::size_t slot, const FrameState& f) override;
    DataFileStats counts() const;  // what indexing found so far
    void publish_pending();

    pcap::CaptureWalker walker_;         // indexing (the indexing thread)
    pcap::CaptureWalker fetch_walker_;   // reading one frame (under mutex_); knows what indexing found
    std::vector<uint8_t> fetch_window_;  // reading one frame (under mutex_)
    std::vector<uint8_t> fetch_have_;
    // indexing state (the indexing thread only)
    FrameCollector collector_;
    CalibrationCollector cal_collector_;
    struct Range {
        uint64_t begin = 0, end = 0;
    };
    std::vector<Range> ranges_;  // per collector slot
    uint64_t record_begin_ = 0, record_end_ = 0;  // the record being indexed
    std::vector<FrameRef> pending_;               // closed, not yet readable
    std::vector<uint32_t> known_cals_;            // calibrations taken from the file
    DataFileStats found_;
    bool have_device_ = false;
    pcap::Endpoint device_;  // the source of the frames this file is played from
};

}  // namespace zq
