// zq-convert: converts recordings between the pcap capture and the ZQ frame
// file (*.bin), exports frames as point-cloud files, and tells what a
// recording holds.
//
//   zq-convert [--force] [--device IP:PORT] [--host IP:PORT] IN OUT
//   zq-convert [--force] [--frames A:B] --format pcd|ply|csv IN OUTDIR
//   zq-convert --info FILE...
//
// The output format follows OUT's extension (.bin or .pcap); the input's is
// recognised from its contents (pcap, pcapng or a frame file). Every frame is
// written, partial ones (packets missing) as they are.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include "zq_export.h"
#include "zq_data_file.h"
#include "zq_file_convert.h"

namespace {

// Printed to stdout on --help, and to stderr after a usage error, following the specific message.
const char* kUsage =
    "Usage: zq-convert [OPTION]... IN OUT\n"
    "       zq-convert [--force] [--frames A:B] --format pcd|ply|csv IN OUTDIR\n"
    "       zq-convert --info FILE...\n"
    "Converts a ZQ recording (a pcap or pcapng capture, or a ZQ frame file) into a\n"
    "pcap capture (*.pcap) or a ZQ frame file (*.bin); the format of OUT follows\n"
    "its extension. Damaged frames are left out.\n"
    "With --format, writes frames of IN as point-cloud files into OUTDIR, one file\n"
    "per frame named <IN's name>_<frame index, 6 digits>.<format>; the exit status\n"
    "is 0 only when every frame asked for was written.\n"
    "\n"
    "  --frames A:B       frames A to B (0-based, both included); A: to the end,\n"
    "                     :B from the start, N one frame; default all\n"
    "  --format F         pcd (binary), ply (binary little-endian) or csv\n"
    "  --force            overwrite OUT (or the frame files in OUTDIR) if they exist\n"
    "  --device IP:PORT   sender of the datagrams in a capture written from a frame\n"
    "                     file (default 192.168.1.10:2002)\n"
    "  --host IP:PORT     receiver of those datagrams (default 192.168.1.15:50000)\n"
    "  --info             print what each FILE holds\n"
    "  --help             this text\n";

// Decides OUT's format, so the match is case-sensitive: "x.bin" is a frame file, while "x.BIN"
// matches neither extension and is refused.
bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Splits at the last colon so that a bracketed IPv6 address such as "[::1]:2002" keeps its inner
// colons. Brackets mark IPv6 and are stripped before inet_pton; anything else is parsed as IPv4.
bool parse_endpoint(const std::string& text, zq::pcap::Endpoint& out) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    std::string ip = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    char* end = nullptr;
    const long p = std::strtol(port.c_str(), &end, 10);
    // The port must be decimal text in 0..65535 with nothing after it: "2002x" stops strtol early
    // and is refused by *end.
    if (port.empty() || *end || p < 0 || p > 65535) return false;
    // Reset so that neither v6 nor the address bytes carry over from the default endpoint.
    out = zq::pcap::Endpoint{};
    out.port = uint16_t(p);
    if (ip.size() > 2 && ip.front() == '[' && ip.back() == ']') {
        out.v6 = true;
        return inet_pton(AF_INET6, ip.substr(1, ip.size() - 2).c_str(), out.addr.data()) == 1;
    }
    return inet_pton(AF_INET, ip.c_str(), out.addr.data()) == 1;
}

// Formats a nanosecond timestamp as UTC with milliseconds; digits below a millisecond are cut off,
// not rounded.
std::string utc(uint64_t ns) {
    const std::time_t t = std::time_t(ns / 1000000000ull);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    char frac[16];
    // For example, 1500000000123456789 ns leaves 123456789 ns below the second, which gives ".123
    // UTC".
    std::snprintf(frac, sizeof frac, ".%03u UTC", unsigned(ns % 1000000000ull / 1000000ull));
    return std::string(buf) + frac;
}

// Returns 1 when the file cannot be opened and 0 otherwise; main ORs these, so one bad file fails
// the run while the others are still described.
int info(const std::string& path) {
    std::string error;
    auto f = zq::DataFile::open(path, &error);
    if (!f) {
        std::fprintf(stderr, "zq-convert: %s\n", error.c_str());
        return 1;
    }
    zq::RawFrame first, last;
    // The first and last frames supply geometry, ids and the time span; each read may fail, and
    // the lines below test these flags.
    const bool a = f->read_raw(0, first), b = f->read_raw(f->size() - 1, last);
    const auto st = f->stats();
    std::printf("%s\n  format        %s, %llu bytes\n  frames        %llu whole, %llu partial, %llu lost",
                path.c_str(),
                f->format() == zq::DataFile::Format::Pcap     ? "pcap capture"
                : f->format() == zq::DataFile::Format::Pcapng ? "pcapng capture"
                                                              : "ZQ frame file",
                (unsigned long long)st.file_bytes, (unsigned long long)(st.frames - st.frames_partial),
                (unsigned long long)st.frames_partial, (unsigned long long)st.frames_lost);
    // Geometry, ids and times come only from a readable first frame; without one, the frames line
    // simply ends.
    if (a) {
        std::printf(", %u x %u, %u echo%s\n", first.meta.rows, first.meta.cols, first.meta.echo_count,
                    first.meta.echo_count == 1 ? "" : "es");
        std::printf("  frame ids     %llu .. %llu\n", (unsigned long long)first.meta.frame_id,
                    b ? (unsigned long long)last.meta.frame_id : 0ull);
        std::printf("  first frame   %s\n", utc(first.meta.start_ns).c_str());
        // Needs two readable frames with increasing start times. The rate counts intervals: 11
        // frames spanning 1 s give 10 frames/s.
        if (b && f->size() > 1 && last.meta.start_ns > first.meta.start_ns)
            std::printf("  duration      %.3f s, %.2f frames/s\n", double(last.meta.start_ns - first.meta.start_ns) / 1e9,
                        double(f->size() - 1) * 1e9 / double(last.meta.start_ns - first.meta.start_ns));
    } else {
        std::printf("\n");
    }
    std::printf("  calibrations  %zu\n", f->calibrations().size());
    // The damage and packet lines use this second snapshot of the statistics, taken after the
    // frame reads and the calibration query above.
    const auto s2 = f->stats();
    std::printf("  damage        %llu broken frames left out, %llu bytes skipped%s\n",
                (unsigned long long)s2.frames_broken, (unsigned long long)s2.bytes_skipped,
                s2.truncated ? ", ends inside a record" : "");
    // Packet counts are printed only for pcap and pcapng captures.
    if (f->format() != zq::DataFile::Format::Bin)
        std::printf("  packets       %llu of %llu in the frames, %llu duplicates, %llu late, %llu invalid, "
                    "%llu of other traffic, %llu malformed\n",
                    (unsigned long long)s2.packets, (unsigned long long)s2.packets_expected,
                    (unsigned long long)s2.packets_duplicate, (unsigned long long)s2.packets_late,
                    (unsigned long long)s2.packets_invalid, (unsigned long long)s2.records_foreign,
                    (unsigned long long)s2.records_malformed);
    return 0;
}

// "A:B", "A:", ":B", "N" or ":"; false on anything else or A > B.
bool parse_frames(const std::string& text, uint64_t& first, uint64_t& last) {
    // Accepts 1 to 18 decimal digits only, so strtoull cannot overflow, and signs, spaces and hex
    // are refused.
    auto number = [](const std::string& t, uint64_t& v) {
        if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos || t.size() > 18) return false;
        v = std::strtoull(t.c_str(), nullptr, 10);
        return true;
    };
    // Without a colon, a single number N selects frame N alone.
    const auto colon = text.find(':');
    if (colon == std::string::npos) {
        if (!number(text, first)) return false;
        last = first;
        return true;
    }
    const std::string a = text.substr(0, colon), b = text.substr(colon + 1);
    // A missing end widens the range: "5:" gives 5..UINT64_MAX, and ":" gives every frame.
    first = 0;
    last = UINT64_MAX;
    if (!a.empty() && !number(a, first)) return false;
    if (!b.empty() && !number(b, last)) return false;
    // "7:3" is refused; "3:3" selects a single frame.
    return first <= last;
}

// Returns 0 only when export_clouds reports the job complete. It returns 1 when the input cannot
// be opened or when any frame asked for is missing.
int export_frames(const std::string& in, const std::string& out_dir, zq::CloudExport job) {
    std::string error;
    auto f = zq::DataFile::open(in, &error);
    if (!f) {
        std::fprintf(stderr, "zq-convert: %s\n", error.c_str());
        return 1;
    }
    job.out_dir = out_dir;
    // On a terminal, the progress line is redrawn in place with a carriage return; otherwise, as
    // in a log file, a new line is printed at each tenth.
    const bool tty = ::isatty(STDERR_FILENO) == 1;
    uint64_t shown_tenth = 0;
    const auto t0 = std::chrono::steady_clock::now();
    // The progress line: rewritten in place on a terminal, else a line per tenth.
    auto progress = [&](uint64_t done, uint64_t total) {
        if (tty) {
            std::fprintf(stderr, "\rzq-convert: %llu of %llu frames (%llu %%)", (unsigned long long)done,
                         (unsigned long long)total, (unsigned long long)(done * 100 / total));
            if (done == total) std::fputc('\n', stderr);
        } else if (done == 0 || done * 10 / total > shown_tenth) {
            shown_tenth = done * 10 / total;
            std::fprintf(stderr, "zq-convert: %llu of %llu frames (%llu %%)\n", (unsigned long long)done,
                         (unsigned long long)total, (unsigned long long)(done * 100 / total));
        }
        std::fflush(stderr);
        return true;
    };
    const zq::CloudExportResult r = zq::export_clouds(*f, job, progress);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Per-frame problems come first, then the error that ended the export, if any.
    for (const auto& p : r.problems) std::fprintf(stderr, "zq-convert: %s\n", p.c_str());
    if (!r.error.empty()) {
        // Ends the unfinished progress line so that the error starts on a line of its own.
        if (tty && r.frames) std::fputc('\n', stderr);
        std::fprintf(stderr, "zq-convert: %s\n", r.error.c_str());
    }
    // The summary is printed even after an error. The rate is frames written per wall-clock
    // second, or 0 when no time was measured.
    std::printf("%s: %llu of %llu frames written as %s (%llu points, %.1f MB, %.1f frames/s)\n", out_dir.c_str(),
                (unsigned long long)r.frames_written, (unsigned long long)r.frames, zq::cloud_extension(job.format),
                (unsigned long long)r.points_written, double(r.bytes_written) / 1e6,
                seconds > 0 ? double(r.frames_written) / seconds : 0.0);
    return r.complete() ? 0 : 1;
}

}  // namespace

// Parses the options, then picks one mode in this order: --info, export with --format, or
// conversion. Exit 2 means bad usage; 1 means a failed open, write or export.
int main(int argc, char** argv) {
    bool force = false, show_info = false, frames_given = false;
    zq::CloudExport job;
    std::optional<zq::CloudFormat> format;
    // Addresses stamped on the datagrams of a capture written from a frame file; --device and
    // --host replace them.
    zq::pcap::Endpoint device = zq::pcap::Endpoint::v4(192, 168, 1, 10, 2002);
    zq::pcap::Endpoint host = zq::pcap::Endpoint::v4(192, 168, 1, 15, 50000);
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--force") {
            force = true;
        } else if (a == "--info") {
            show_info = true;
        } else if (a == "--frames") {
            // The range is parsed straight into job; the option's value is then skipped by ++i.
            if (i + 1 >= argc || !parse_frames(argv[i + 1], job.first, job.last)) {
                std::fprintf(stderr, "zq-convert: --frames needs A:B (0-based, A at most B), A:, :B or N\n\n%s",
                             kUsage);
                return 2;
            }
            frames_given = true;
            ++i;
        } else if (a == "--format") {
            // An unknown name yields an empty optional, which makes the test fail.
            if (i + 1 >= argc || !(format = zq::cloud_format_from_name(argv[i + 1]))) {
                std::fprintf(stderr, "zq-convert: --format needs pcd, ply or csv\n\n%s", kUsage);
                return 2;
            }
            ++i;
        } else if (a == "--device" || a == "--host") {
            // One parser fills whichever endpoint the option names.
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
    // --info takes precedence: every non-option argument is a file to describe, and --format,
    // --frames and --force have no effect.
    if (show_info) {
        if (files.empty()) {
            std::fputs(kUsage, stderr);
            return 2;
        }
        int rc = 0;
        // ORing the 0/1 results gives 1 if any file failed.
        for (const auto& f : files) rc |= info(f);
        return rc;
    }
    // Export and conversion both need exactly IN and OUT.
    if (files.size() != 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // --frames applies only to an export, so using it without --format is a usage error.
    if (frames_given && !format) {
        std::fprintf(stderr, "zq-convert: --frames exports point clouds: give their format with --format pcd|ply|csv\n");
        return 2;
    }
    if (format) {
        job.format = *format;
        job.overwrite = force;
        return export_frames(files[0], files[1], job);
    }
    const std::string& in = files[0];
    const std::string& out = files[1];
    // OUT's extension selects the writer; IN's format is recognised by DataFile::open from its
    // contents.
    const bool to_bin = ends_with(out, ".bin");
    if (!to_bin && !ends_with(out, ".pcap")) {
        std::fprintf(stderr, "zq-convert: %s: the output must end in .bin or .pcap\n", out.c_str());
        return 2;
    }
    // Checked for .bin output too, even though only the pcap writer uses the endpoints.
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
    const bool ok = to_bin ? zq::write_bin(*f, out, force, &error, &written)
                           : zq::write_pcap(*f, out, device, host, force, &error, &written);
    if (!ok) {
        // A writer may fail without setting error, hence the generic text.
        std::fprintf(stderr, "zq-convert: %s\n", error.empty() ? "write failed" : error.c_str());
        return 1;
    }
    const auto st = f->stats();
    std::printf("%s: %llu frames written", out.c_str(), (unsigned long long)written);
    // Broken frames the reader counted are absent from OUT; the note appears only when there were
    // some.
    if (st.frames_broken) std::printf(" (%llu broken frames left out)", (unsigned long long)st.frames_broken);
    std::printf("\n");
    return 0;
}
