// The index of a ZQ frame file as a data file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zq_binfile.h"
#include "zq_data_file.h"

namespace zq {

class BinFile : public DataFile {
public:
    BinFile(std::string path, int fd, uint64_t size) : DataFile(Format::Bin, std::move(path), fd, size) {}
    bool build_index() override;

protected:
    bool fetch(const FrameRef& ref, RawFrame& out) override;

private:
    bool read_index(uint64_t index_offset);
    bool scan();
    std::optional<wire::Calibration> read_calibration(uint64_t offset, const binfile::RecordHeader& h);
    // Counts a frame the way the frame collector would: lost ids between it
    // and the one before.
    void count_frame(const binfile::RecordHeader& h);
    DataFileStats found_;
    bool have_last_ = false;
    uint64_t last_id_ = 0;
};

}  // namespace zq
