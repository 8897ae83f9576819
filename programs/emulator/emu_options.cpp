/*
 * Parses the command line into Options and holds the help text. Every option except --help takes
 * the next argument as its value, which is converted and range-checked. The first failure stops
 * parsing with an error naming the option. Options not given keep the values the Options object
 * already had.
 */
#include "emu_options.h"
#include "zq_model.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace emu {

namespace {

// Parses base 10; the whole text must be consumed with errno clear. Example: "65536" for --port
// fails the 0..65535 check, and "20x" fails on the trailing x.
bool to_int(const std::string& s, long lo, long hi, int& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 10);
    if (errno || *end || v < lo || v > hi) return false;
    out = int(v);
    return true;
}

// The negated range test also refuses NaN, which compares false with everything. "12.5" passes;
// "101" and "5%" fail.
bool to_percent(const std::string& s, double& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (*end || !(v >= 0.0 && v <= 100.0)) return false;
    out = v;
    return true;
}

}  // namespace

std::string help_text() {
    return "Usage: zq-emulator [OPTION]...\n"
           "Plays an RI-R lidar on the network: TCP control, UDP frames of a synthetic scene.\n"
           "\n"
           "  --ip ADDRESS        listen address of the control port and source address of\n"
           "                      the frames (default 0.0.0.0)\n"
           "  --port PORT         TCP control port (default 2000; 0 = any free port)\n"
           "  --data-port PORT    UDP source port of the frames (default 2002; 0 = any)\n"
           "  --serial SN         serial number, 16 characters; the seventh is the hardware\n"
           "                      revision ('0' or '1'); M6 or M7 in it means an 80 degree\n"
           "                      field of view, else 120 (default ZQM12A1250100017)\n"
           "  --rows N            vertical beams (default 56, 1..1024)\n"
           "  --cols N            horizontal steps (default 192, 1..4096)\n"
           "  --fps N             factory frame rate in frames/s (default 20, 1..30);\n"
           "                      settings stored in the state folder take precedence\n"
           "  --state DIR         folder of the non-volatile memory (written by\n"
           "                      json_write_to_memory); without it memory lasts until exit\n"
           "  --loss PERCENT      drop this share of the UDP datagrams (default 0)\n"
           "  --reorder PERCENT   swap this share of datagrams with the next (default 0)\n"
           "  --duplicate PERCENT send this share of datagrams twice (default 0)\n"
           "  --seed N            seed of the injected faults and the range noise (default 1)\n"
           "  --noise MM          range noise amplitude in millimetres (default 3)\n"
           "  --replay FILE       stream a recording (*.pcap or *.bin) instead of the scene,\n"
           "                      in a loop, at the frame rate it was recorded at\n"
           "  --write-sample DIR  write the sample recording of the scene (both echoes) as\n"
           "                      DIR/zq_sample.pcap and DIR/zq_sample.bin, then exit\n"
           "  --sample-frames N   frames of the sample recording (default 300, 1..100000)\n"
           "  --help              this text\n"
           "\n"
           "Prints \"zq-emulator listening on ADDRESS:PORT\" on standard output when ready;\n"
           "logs to standard error; stops on SIGINT or SIGTERM.\n";
}

// Needs sixteen printable characters with no spaces; a serial that hardware_revision maps to 0 is
// refused.
bool serial_is_valid(const std::string& sn) {
    if (sn.size() != 16) return false;
    if (zq::model::hardware_revision(sn) == 0) return false;
    return std::all_of(sn.begin(), sn.end(), [](unsigned char c) { return std::isprint(c) && c != ' '; });
}

bool parse_options(int argc, char** argv, Options& o, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes no value; it only sets the flag, and parsing goes on.
        if (a == "--help" || a == "-h") {
            o.help = true;
            continue;
        }
        // Every other argument needs a following value. A last argument starting with "--" is
        // reported as missing a value, and any other last argument as unknown.
        if (i + 1 >= argc) {
            error = a + ": " + (a.rfind("--", 0) == 0 ? "missing value" : "unknown option");
            return false;
        }
        // The value is consumed before the name is checked, so an unknown option also swallows the
        // next argument.
        const std::string v = argv[++i];
        bool ok = true;
        int n = 0;
        // --ip and --state are stored unchecked. --serial is stored even when invalid, but parsing
        // then fails. --seed passes through an int, so it is limited to 0..2147483647.
        if (a == "--ip") o.ip = v;
        else if (a == "--port") ok = to_int(v, 0, 65535, o.port);
        else if (a == "--data-port") ok = to_int(v, 0, 65535, o.data_port);
        else if (a == "--serial") { o.serial = v; ok = serial_is_valid(v); }
        else if (a == "--rows") ok = to_int(v, 1, 1024, o.rows);
        else if (a == "--cols") ok = to_int(v, 1, 4096, o.cols);
        else if (a == "--fps") ok = to_int(v, 1, 30, o.fps);
        else if (a == "--state") o.state_dir = v;
        else if (a == "--loss") ok = to_percent(v, o.loss_percent);
        else if (a == "--reorder") ok = to_percent(v, o.reorder_percent);
        else if (a == "--duplicate") ok = to_percent(v, o.duplicate_percent);
        else if (a == "--seed") { ok = to_int(v, 0, 2147483647, n); o.seed = uint64_t(n); }
        else if (a == "--noise") ok = to_int(v, 0, 1000, o.noise_mm);
        else if (a == "--replay") { o.replay = v; ok = !v.empty(); }
        else if (a == "--write-sample") { o.write_sample = v; ok = !v.empty(); }
        else if (a == "--sample-frames") ok = to_int(v, 1, 100000, o.sample_frames);
        else {
            error = a + ": unknown option";
            return false;
        }
        // Repeated options are not refused; the last value wins.
        if (!ok) {
            error = a + ": invalid value \"" + v + "\"";
            return false;
        }
    }
    // With no arguments this is true and the defaults in Options stand.
    return true;
}

}  // namespace emu
