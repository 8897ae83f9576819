// zq-convert: converts recordings between the pcap capture and the ZQ frame
// file (*.bin), and tells what a recording holds.
//
//   zq-convert [--force] [--device IP:PORT] [--host IP:PORT] IN OUT
//   zq-convert --info FILE...
//
// The output format follows OUT's extension (.bin or .pcap); the input's is
// recognised from its contents. Every frame is written, partial ones (packets
// missing) as they are.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include "zq_player.h"

namespace {

// Printed to stdout for --help, and to stderr after an error line for bad arguments. The --device
// and --host defaults it names are the ones main starts with.
const char* kUsage =
    "Usage: zq-convert [OPTION]... IN OUT\n"
    "       zq-convert --info FILE...\n"
    "Converts a ZQ recording between a pcap capture (*.pcap) and a ZQ frame file\n"
    "(*.bin); the format of OUT follows its extension. Damaged frames are left out.\n"
    "\n"
    "  --force            overwrite OUT if it exists\n"
    "  --device IP:PORT   sender of the datagrams in a capture written from a frame\n"
    "                     file (default 192.168.1.10:2002)\n"
    "  --host IP:PORT     receiver of those datagrams (default 192.168.1.15:50000)\n"
    "  --info             print what each FILE holds\n"
    "  --help             this text\n";

// The size check comes first so that compare never gets a start position past the end. For
// example, "a.pcap" against ".bin" compares its last four characters, "pcap", and gives false.
bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Splits at the last colon, so a bracketed IPv6 address such as "[::1]:2002" keeps its inner
// colons in the address part. out is cleared and filled before the address is parsed; main exits
// whenever this returns false.
bool parse_endpoint(const std::string& text, zq::pcap::Endpoint& out) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    std::string ip = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    char* end = nullptr;
    const long p = std::strtol(port.c_str(), &end, 10);
    // *end is not the terminator when characters follow the digits (for example "2002x"), and an
    // empty port is refused outright. Only 0..65535 fits the uint16_t port.
    if (port.empty() || *end || p < 0 || p > 65535) return false;
    out = zq::pcap::Endpoint{};
    out.port = uint16_t(p);
    // Brackets mark IPv6: the brackets are stripped and v6 is set before inet_pton. The size check
    // rules out a bare "[]".
    if (ip.size() > 2 && ip.front() == '[' && ip.back() == ']') {
        out.v6 = true;
        return inet_pton(AF_INET6, ip.substr(1, ip.size() - 2).c_str(), out.addr.data()) == 1;
    }
    // Anything unbracketed must be a dotted IPv4 address; inet_pton returns 1 only for a valid
    // one, so host names fail.
    return inet_pton(AF_INET, ip.c_str(), out.addr.data()) == 1;
}

// Whole seconds go through gmtime_r and strftime, and the remainder is truncated to milliseconds.
// For example, 1500000000123456789 ns gives second 1500000000 and 123456789 / 1000000 = 123, so
// ".123 UTC".
std::string utc(uint64_t ns) {
    const std::time_t t = std::time_t(ns / 1000000000ull);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%03u UTC", unsigned(ns % 1000000000ull / 1000000ull));
    return std::string(buf) + frac;
}

// Returns 1 when the file cannot be opened and 0 otherwise, so main can OR the results of several
// files.
int info(const std::string& path) {
    std::string error;
    auto f = zq::DataFile::open(path, &error);
    if (!f) {
        std::fprintf(stderr, "zq-convert: %s\n", error.c_str());
        return 1;
    }
    zq::RawFrame first, last;
    // Reads the first and last frames for the grid, the ids and the time span. Each success is
    // kept separately, and only the lines that depend on a successful read use its frame.
    const bool a = f->read_raw(0, first), b = f->read_raw(f->size() - 1, last);
    const auto st = f->stats();
    // Whole frames are frames minus frames_partial; for example, 100 frames with 3 partial print
    // "97 whole, 3 partial". The line is left open so that the grid and echo count can be
    // appended, or just a newline.
    std::printf("%s\n  format        %s, %llu bytes\n  frames        %llu whole, %llu partial, %llu lost",
                path.c_str(), f->format() == zq::DataFile::Format::Pcap ? "pcap capture" : "ZQ frame file",
                (unsigned long long)st.file_bytes, (unsigned long long)(st.frames - st.frames_partial),
                (unsigned long long)st.frames_partial, (unsigned long long)st.frames_lost);
    if (a) {
        std::printf(", %u x %u, %u echo%s\n", first.meta.rows, first.meta.cols, first.meta.echo_count,
                    first.meta.echo_count == 1 ? "" : "es");
        // When the last frame cannot be read, the upper id prints as 0.
        std::printf("  frame ids     %llu .. %llu\n", (unsigned long long)first.meta.frame_id,
                    b ? (unsigned long long)last.meta.frame_id : 0ull);
        std::printf("  first frame   %s\n", utc(first.meta.start_ns).c_str());
        // Needs two frames with increasing start times, which also keeps both divisions away from
        // zero. The rate counts intervals: 11 frames whose starts lie 1 s apart give 10 frames/s.
        if (b && f->size() > 1 && last.meta.start_ns > first.meta.start_ns)
            std::printf("  duration      %.3f s, %.2f frames/s\n", double(last.meta.start_ns - first.meta.start_ns) / 1e9,
                        double(f->size() - 1) * 1e9 / double(last.meta.start_ns - first.meta.start_ns));
    } else {
        std::printf("\n");
    }
    std::printf("  calibrations  %zu\n", f->calibrations().size());
    const auto s2 = f->stats();
    std::printf("  damage        %llu broken frames left out, %llu bytes skipped%s\n",
                (unsigned long long)s2.frames_broken, (unsigned long long)s2.bytes_skipped,
                s2.truncated ? ", ends inside a record" : "");
    // The packet and foreign-record counters are printed for pcap input only.
    if (f->format() == zq::DataFile::Format::Pcap)
        std::printf("  packets       %llu of %llu in the frames, %llu duplicates, %llu late, %llu invalid, "
                    "%llu of other traffic, %llu malformed\n",
                    (unsigned long long)s2.packets, (unsigned long long)s2.packets_expected,
                    (unsigned long long)s2.packets_duplicate, (unsigned long long)s2.packets_late,
                    (unsigned long long)s2.packets_invalid, (unsigned long long)s2.records_foreign,
                    (unsigned long long)s2.records_malformed);
    return 0;
}

}  // namespace

// Returns 0 on success, 1 when a file cannot be opened or written, and 2 for usage errors.
int main(int argc, char** argv) {
    bool force = false, show_info = false;
    zq::pcap::Endpoint device = zq::pcap::Endpoint::v4(192, 168, 1, 10, 2002);
    zq::pcap::Endpoint host = zq::pcap::Endpoint::v4(192, 168, 1, 15, 50000);
    std::vector<std::string> files;
    // Options and file names may come in any order. Any unknown argument starting with "--" is an
    // error, and every other argument is a file name.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--force") {
            force = true;
        } else if (a == "--info") {
            show_info = true;
        } else if (a == "--device" || a == "--host") {
            // The value is the next argument, consumed by ++i only on success. The ternary picks
            // which endpoint to overwrite, so a repeated option keeps the last value.
            if (i + 1 >= argc || !parse_endpoint(argv[i + 1], a == "--device" ? device : host)) {
                std::fprintf(stderr, "zq-convert: %s needs IP:PORT\n\n%s", a.c_str(), kUsage);
                return 2;
            }
            ++i;
        } else if (a.rfind("--", 0) == 0) {
            std::fprintf(stderr, "zq-convert: unknown option %s\n\n%s", a.c_str(), kUsage);
            return 2;
        } else {
            files.push_back(a);
        }
    }
    // --info wins over conversion and takes any number of files. Each file is reported even after
    // an earlier one fails, and rc ends as 1 if any of them failed.
    if (show_info) {
        if (files.empty()) {
            std::fputs(kUsage, stderr);
            return 2;
        }
        int rc = 0;
        for (const auto& f : files) rc |= info(f);
        return rc;
    }
    if (files.size() != 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string& in = files[0];
    const std::string& out = files[1];
    // The format comes from the extension alone and is case-sensitive, so "out.BIN" is refused.
    const bool to_bin = ends_with(out, ".bin");
    if (!to_bin && !ends_with(out, ".pcap")) {
        std::fprintf(stderr, "zq-convert: %s: the output must end in .bin or .pcap\n", out.c_str());
        return 2;
    }
    // Checked before the input is opened, for either output format.
    if (device.v6 != host.v6) {
        std::fprintf(stderr, "zq-convert: --device and --host must both be IPv4 or both IPv6\n");
        return 2;
    }
    std::string error;
    auto f = zq::DataFile::open(in, &error);
    if (!f) {
        std::fprintf(stderr, "zq-convert: %s\n", error.c_str());
        return 1;
    }
    uint64_t written = 0;
    // written receives the number of frames written. error may stay empty on failure, hence the
    // fallback text.
    const bool ok = to_bin ? zq::write_bin(*f, out, force, &error, &written)
                           : zq::write_pcap(*f, out, device, host, force, &error, &written);
    if (!ok) {
        std::fprintf(stderr, "zq-convert: %s\n", error.empty() ? "write failed" : error.c_str());
        return 1;
    }
    // Stats are read after writing, so the broken-frame count covers the input as it was read.
    const auto st = f->stats();
    std::printf("%s: %llu frames written", out.c_str(), (unsigned long long)written);
    if (st.frames_broken) std::printf(" (%llu broken frames left out)", (unsigned long long)st.frames_broken);
    std::printf("\n");
    return 0;
}
