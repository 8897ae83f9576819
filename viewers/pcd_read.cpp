#include "pcd_read.h"

#include <cstdint>
#include <exception>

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

}  // namespace

bool read_pcd(const std::string& path, pcl::PointCloud<pcl::PointXYZRGB>& out, std::string* why) {
    try {
        pcl::PCDReader reader;
        pcl::PCLPointCloud2 cloud;
        Eigen::Vector4f origin;
        Eigen::Quaternionf orientation;
        int version = 0, data_type = 0;
        unsigned int data_idx = 0;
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
