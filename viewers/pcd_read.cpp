#include "pcd_read.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>
#include <vector>

#include <pcl/common/io.h>
#include <pcl/conversions.h>
#include <pcl/io/pcd_io.h>

namespace qiv {

namespace {

// Every field lies inside its point, and the data holds every point. The
// reader does not check this itself: a SIZE line with fewer entries than
// FIELDS (a damaged file) gives a field past the end of its point, and the
// conversion to points then reads past the end of the data.
bool consistent(const pcl::PCLPointCloud2& c, bool with_data, std::string* why) {
    if (c.fields.empty() || c.point_step == 0) {
        if (why) *why = "no fields in the header";
        return false;
    }
    for (const auto& f : c.fields) {
        const int size = pcl::getFieldSize(f.datatype);
        if (size <= 0 || f.count == 0 ||
            uint64_t(f.offset) + uint64_t(size) * uint64_t(f.count) > uint64_t(c.point_step)) {
            if (why) *why = "field " + f.name + " does not fit in a point of " + std::to_string(c.point_step) + " bytes";
            return false;
        }
    }
    if (with_data && uint64_t(c.width) * c.height * c.point_step > c.data.size()) {
        if (why) *why = "fewer data than the header's points";
        return false;
    }
    return true;
}

// The reader sizes its buffer from the header's point count before it reads
// a byte of data, so a damaged header asks for gigabytes. The data of a real
// file is at most a few times its size on disk (text and binary), or a bounded
// multiple of it (compressed): refuse a header that promises more.
bool plausible_size(const std::string& path, std::string* why) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        if (why) *why = "cannot open the file";
        return false;
    }
    const double file_size = double(in.tellg());
    in.seekg(0);
    double step = 0, width = 0, height = 1, points = 0;
    std::vector<double> sizes, counts;
    std::string line;
    for (int n = 0; n < 64 && std::getline(in, line); ++n) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        std::vector<double> v;
        for (std::string w; words >> w;) v.push_back(std::strtod(w.c_str(), nullptr));
        if (key == "SIZE") sizes = v;
        else if (key == "COUNT") counts = v;
        else if (key == "WIDTH" && !v.empty()) width = v[0];
        else if (key == "HEIGHT" && !v.empty()) height = v[0];
        else if (key == "POINTS" && !v.empty()) points = v[0];
        else if (key == "DATA") break;
    }
    for (std::size_t i = 0; i < sizes.size(); ++i) step += sizes[i] * (i < counts.size() ? counts[i] : 1.0);
    const double claimed = std::max(points, width * height) * step;
    constexpr double kMaxExpansion = 256.0;  // data bytes per file byte
    if (!(claimed <= kMaxExpansion * file_size + 1024.0 * 1024.0)) {
        if (why) *why = "the header claims more points than the file can hold";
        return false;
    }
    return true;
}

}  // namespace

bool read_pcd(const std::string& path, pcl::PointCloud<pcl::PointXYZRGB>& out, std::string* why) {
    try {
        pcl::PCDReader reader;
        pcl::PCLPointCloud2 cloud;
        Eigen::Vector4f origin;
        Eigen::Quaternionf orientation;
        int version = 0, data_type = 0;
        unsigned int data_idx = 0;
        if (!plausible_size(path, why)) return false;
        // The header first: the reader crashes on a header without fields.
        if (reader.readHeader(path, cloud, origin, orientation, version, data_type, data_idx) < 0) {
            if (why) *why = "unreadable header";
            return false;
        }
        if (!consistent(cloud, false, why)) return false;
        if (reader.read(path, cloud, origin, orientation, version) < 0) {
            if (why) *why = "unreadable data";
            return false;
        }
        if (!consistent(cloud, true, why)) return false;
        if (uint64_t(cloud.width) * cloud.height == 0) {
            // A file of no points is read as such (the conversion would
            // index the empty buffers).
            out.clear();
        } else {
            pcl::fromPCLPointCloud2(cloud, out);
        }
        out.sensor_origin_ = origin;
        out.sensor_orientation_ = orientation;
        return true;
    } catch (const std::exception& e) {
        if (why) *why = e.what();
        return false;
    }
}

}  // namespace qiv
