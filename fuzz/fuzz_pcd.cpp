// Arbitrary bytes as a .pcd file, into the reader the 3-D view opens point
// cloud files with (header checked first, then the body).
//
// Checks beyond "no crash": a cloud that was read holds width x height
// points, and a file that was refused leaves a reason.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <pcl/console/print.h>

#include "pcd_read.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The reader reports every refused file on the console: keep the run quiet.
    pcl::console::setVerbosityLevel(pcl::console::L_ALWAYS);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // The reader takes a path: one file per process, rewritten for each input.
    static const std::string path = [] {
        char tmpl[] = "/tmp/fuzz_pcd-XXXXXX";
        const int fd = mkstemp(tmpl);
        if (fd < 0) std::abort();
        close(fd);
        return std::string(tmpl);
    }();
    static const int cleanup = std::atexit([] { std::remove(path.c_str()); });
    (void)cleanup;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);

    pcl::PointCloud<pcl::PointXYZRGB> cloud;
    std::string why;
    if (qiv::read_pcd(path, cloud, &why)) {
        if (cloud.size() != std::size_t(cloud.width) * cloud.height) std::abort();
    } else if (why.empty()) {
        std::abort();
    }
    return 0;
}
