// Reading a point cloud file (.pcd) for the 3-D view, without Qt: the header
// is checked before the body is read, since the reader crashes on a header
// without fields (a damaged or truncated file).
#pragma once

#include <string>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

namespace qiv {

// Reads the file at `path` into `out`. False when it is missing, unreadable
// or not a usable point cloud; `why` then says what the reader reported.
bool read_pcd(const std::string& path, pcl::PointCloud<pcl::PointXYZRGB>& out, std::string* why = nullptr);

}  // namespace qiv
