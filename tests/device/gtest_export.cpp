// Point-cloud export: which points a frame gives and with what values, the
// three file layouts read back by a reader written from the documented
// layout, whole-file writing, and ranges of a recording with progress,
// cancel, refusal and damage.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cmath>
#include <sstream>

#include "recording_test_util.h"
#include "zq_binfile.h"
#include "zq_export.h"
#include "zq_data_file.h"
#include "zq_file_convert.h"

using namespace rt;
using zq::CloudFormat;
using zq::CloudPoint;

namespace {

namespace fs = std::filesystem;

// A 2 x 3 frame with two echoes: ranges with holes, points placed by hand.
LidarZQ::scene_t small_frame() {
    // The frame is 2 rows by 3 columns, so each echo's images hold 6 cells in row-major order
    // (cell = row * 3 + col), and echo 1 is index 0 of each per-echo vector.
    LidarZQ::scene_t s;
    s.frame_id = 77;
    s.rows = 2;
    s.cols = 3;
    s.echo_count = 2;
    // Start and end of the exposure in nanoseconds; 30 ms over 3 columns gives the 10 ms column
    // step checked below, e.g. column 2 at start + 20000000.
    s.timestamp = {1700000000000000000ull, 1700000000000000000ull + 30000000ull};  // 30 ms exposure
    // A range of 0 marks a cell with no return, so only echo 1 cells 0, 2, 3, 4 and echo 2 cell 2
    // (12345) may become points.
    s.depth_image = {{1000, 0, 3000, 4000, 5000, 0}, {0, 0, 12345, 0, 0, 0}};
    // Every cell of every echo has its own intensity, so a point read from the wrong cell shows;
    // echo 1 cell 3 (row 1, column 0) carries 13.
    s.intensity_image = {{10, 11, 12, 13, 14, 15}, {20, 21, 22, 23, 24, 25}};
    // Positions are in the same millimetre units as the ranges: x repeats the range, y = -250 *
    // cell, z = 125 * echo index, so echo 2 cell 2 is (12345, -500, 125) and should export as
    // (12.345, -0.5, 0.125) metres.
    s.pointcloud.resize(2, std::vector<LidarZQ::point3f>(6));
    for (std::size_t e = 0; e < 2; ++e)
        for (std::size_t i = 0; i < 6; ++i)
            s.pointcloud[e][i] = {float(s.depth_image[e][i]), -float(i) * 250.f, float(e) * 125.f};
    return s;
}

// ---- a reader written from docs/file-formats.md, not from the writer ----

struct Read {
    // Names as the header gives them; the PLY reader stores each as "type:name", e.g. "float:x".
    std::vector<std::string> fields;
    std::vector<CloudPoint> points;
    std::vector<double> times;  // seconds (binary formats) or parsed text (csv); NaN: empty
    // The count the header announces (PCD POINTS, PLY element vertex); for CSV it is set to the
    // number of rows read.
    std::size_t header_points = 0;
};

// Copies sizeof(T) bytes from offset at and advances at; memcpy is used because the 33-byte
// records leave most fields unaligned. It has no bounds check of its own, relying on the
// total-length check in read_binary_points.
template <typename T>
T take(const std::string& b, std::size_t& at) {
    T v;
    std::memcpy(&v, b.data() + at, sizeof v);
    at += sizeof v;
    return v;
}

void read_binary_points(const std::string& b, std::size_t at, std::size_t n, Read& r) {
    // 33 = five 4-byte floats + 1-byte echo + two 2-byte indexes + an 8-byte time, with no
    // padding. On a mismatch ASSERT returns from this function before any point is added.
    ASSERT_EQ(b.size() - at, n * 33) << "33 packed bytes a point";
    for (std::size_t i = 0; i < n; ++i) {
        CloudPoint p;
        p.x = take<float>(b, at);
        p.y = take<float>(b, at);
        p.z = take<float>(b, at);
        p.intensity = take<float>(b, at);
        p.range = take<float>(b, at);
        p.echo = take<uint8_t>(b, at);
        p.row = take<uint16_t>(b, at);
        p.column = take<uint16_t>(b, at);
        // Binary layouts store time as double seconds; time_ns is not rebuilt from it, so only CSV
        // is checked to the nanosecond.
        r.times.push_back(take<double>(b, at));
        r.points.push_back(p);
    }
}

// Keeps at as the byte offset just past each header line (plus one for the newline getline drops),
// so on breaking at the DATA line it points at the first binary byte.
Read read_pcd(const std::string& b) {
    Read r;
    std::istringstream in(b);
    std::string line;
    std::size_t at = 0;
    while (std::getline(in, line)) {
        at += line.size() + 1;
        std::istringstream l(line);
        std::string key;
        l >> key;
        if (key == "FIELDS") for (std::string f; l >> f;) r.fields.push_back(f);
        // Each token is joined with a trailing space so the whole list is compared at once.
        if (key == "SIZE") { std::string s, all; while (l >> s) all += s + " "; EXPECT_EQ(all, "4 4 4 4 4 1 2 2 8 "); }
        if (key == "TYPE") { std::string s, all; while (l >> s) all += s + " "; EXPECT_EQ(all, "F F F F F U U U F "); }
        if (key == "POINTS") l >> r.header_points;
        if (key == "DATA") {
            std::string kind;
            l >> kind;
            EXPECT_EQ(kind, "binary");
            break;
        }
    }
    // Reads exactly the count POINTS announced; the length check inside ties that count to the
    // body size.
    read_binary_points(b, at, r.header_points, r);
    return r;
}

// Same offset tracking as read_pcd: the first line must be "ply" and the packed records start
// right after end_header.
Read read_ply(const std::string& b) {
    Read r;
    std::istringstream in(b);
    std::string line;
    std::size_t at = 0;
    std::getline(in, line);
    at += line.size() + 1;
    EXPECT_EQ(line, "ply");
    while (std::getline(in, line)) {
        at += line.size() + 1;
        std::istringstream l(line);
        std::string key, a, c;
        // "property float x" gives a = "float", c = "x"; "element vertex 5" gives the count 5 in
        // c.
        l >> key >> a >> c;
        if (key == "format") {
            EXPECT_EQ(a + " " + c, "binary_little_endian 1.0");
        }
        if (key == "element") {
            EXPECT_EQ(a, "vertex");
            r.header_points = std::stoul(c);
        }
        if (key == "property") r.fields.push_back(a + ":" + c);
        if (key == "end_header") break;
    }
    read_binary_points(b, at, r.header_points, r);
    return r;
}

// The split loop runs while s <= size, so a trailing comma or an empty line still yields an empty
// last cell, e.g. "a,,b" gives "a", "", "b".
Read read_csv(const std::string& b) {
    Read r;
    std::istringstream in(b);
    std::string line;
    std::getline(in, line);
    for (std::size_t s = 0, e; s <= line.size(); s = e + 1) {
        e = line.find(',', s);
        if (e == std::string::npos) e = line.size();
        r.fields.push_back(line.substr(s, e - s));
    }
    while (std::getline(in, line)) {
        std::vector<std::string> v;
        for (std::size_t s = 0, e; s <= line.size(); s = e + 1) {
            e = line.find(',', s);
            if (e == std::string::npos) e = line.size();
            v.push_back(line.substr(s, e - s));
        }
        // A row with a cell count other than 9 is reported and skipped, so the indexing below
        // never runs past its cells.
        EXPECT_EQ(v.size(), 9u) << line;
        if (v.size() != 9) continue;
        CloudPoint p;
        p.x = std::stof(v[0]);
        p.y = std::stof(v[1]);
        p.z = std::stof(v[2]);
        p.intensity = std::stof(v[3]);
        p.range = std::stof(v[4]);
        p.echo = uint8_t(std::stoi(v[5]));
        p.row = uint16_t(std::stoi(v[6]));
        p.column = uint16_t(std::stoi(v[7]));
        // An empty cell is an unknown time and reads as NaN, as the binary layouts carry it.
        r.times.push_back(v[8].empty() ? NAN : std::stod(v[8]));
        // exact time: "seconds.nanoseconds"
        if (!v[8].empty()) {
            const auto dot = v[8].find('.');
            // The fraction is parsed as a whole number of nanoseconds, so it needs exactly nine
            // digits: "1700000000.010000000" gives 1700000000 * 10^9 + 10000000, whereas ".01"
            // would read as 1 ns.
            EXPECT_EQ(v[8].size() - dot - 1, 9u) << v[8];
            p.time_ns = std::stoull(v[8].substr(0, dot)) * 1000000000ull + std::stoull(v[8].substr(dot + 1));
        }
        r.points.push_back(p);
    }
    // CSV has no count in a header, so this equals the rows read and the header-versus-body check
    // always holds for it.
    r.header_points = r.points.size();
    return r;
}

Read read_any(CloudFormat f, const std::string& b) {
    switch (f) {
    case CloudFormat::Pcd: return read_pcd(b);
    case CloudFormat::Ply: return read_ply(b);
    case CloudFormat::Csv: return read_csv(b);
    }
    return {};
}

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Sorted names of the entries, not recursive; directory_iterator without an error_code throws for
// a missing directory, so a call on an export folder also requires that the folder was made.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> n;
    for (const auto& e : fs::directory_iterator(dir)) n.push_back(e.path().filename().string());
    std::sort(n.begin(), n.end());
    return n;
}

}  // namespace

// ---- which points, which values ------------------------------------------------------

TEST(Export, AFrameGivesItsReturnsWithTheirBeamValuesAndColumnTimes) {
    const auto s = small_frame();
    std::vector<CloudPoint> p;
    ASSERT_TRUE(zq::frame_points(s, p));
    // Returns only: echo 1 cells 0, 2, 3, 4; echo 2 cell 2.
    ASSERT_EQ(p.size(), 5u);
    struct Want {
        uint8_t echo;
        uint16_t row, col;
        uint32_t mm;
        float intensity;
    } want[] = {{1, 0, 0, 1000, 10}, {1, 0, 2, 3000, 12}, {1, 1, 0, 4000, 13}, {1, 1, 1, 5000, 14}, {2, 0, 2, 12345, 22}};
    for (std::size_t k = 0; k < 5; ++k) {
        SCOPED_TRACE(k);
        const auto& w = want[k];
        // E.g. row 1 column 1 is cell 4, range 5000 and intensity 14.
        const std::size_t cell = std::size_t(w.row) * 3 + w.col;
        EXPECT_EQ(p[k].echo, w.echo);
        EXPECT_EQ(p[k].row, w.row);
        EXPECT_EQ(p[k].column, w.col);
        EXPECT_EQ(p[k].range_mm, w.mm);
        // 12345 mm exports as 12.345 m, while range_mm keeps the integer millimetres.
        EXPECT_FLOAT_EQ(p[k].range, w.mm / 1000.f);  // metres
        // The scene's point cloud is in millimetres and export divides by 1000, as for the range.
        EXPECT_FLOAT_EQ(p[k].x, s.pointcloud[w.echo - 1][cell].x / 1000.f);
        EXPECT_FLOAT_EQ(p[k].y, s.pointcloud[w.echo - 1][cell].y / 1000.f);
        EXPECT_FLOAT_EQ(p[k].z, s.pointcloud[w.echo - 1][cell].z / 1000.f);
        EXPECT_EQ(p[k].intensity, w.intensity);
        // columns swept over the 30 ms exposure: 0, 10 and 20 ms after the start
        EXPECT_EQ(p[k].time_ns, s.timestamp[0] + 10000000ull * w.col);
    }

    // Each case edits a fresh copy of the frame; ok is the expected return of frame_points and
    // points the expected count.
    struct Case {
        const char* what;
        std::function<void(LidarZQ::scene_t&)> change;
        bool ok;
        std::size_t points;
    } cases[] = {
        {"no start time: times unknown", [](LidarZQ::scene_t& f) { f.timestamp = {0, 30000000}; }, true, 5},
        {"no intensity image: intensity 0", [](LidarZQ::scene_t& f) { f.intensity_image.clear(); }, true, 5},
        {"ranges but no direction table", [](LidarZQ::scene_t& f) { f.pointcloud.clear(); }, false, 0},
        {"no depth image: no points", [](LidarZQ::scene_t& f) { f.depth_image.clear(); f.pointcloud.clear(); }, true, 0},
        {"no return at all", [](LidarZQ::scene_t& f) { for (auto& d : f.depth_image) std::fill(d.begin(), d.end(), 0); }, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto f = small_frame();
        c.change(f);
        // The output starts with one stray point, so a count of 0 shows frame_points replaces the
        // vector rather than appending, also when it returns false.
        std::vector<CloudPoint> q{CloudPoint{}};
        EXPECT_EQ(zq::frame_points(f, q), c.ok);
        ASSERT_EQ(q.size(), c.points);
        for (const auto& pt : q) {
            // A start time of 0 counts as unknown: every time is 0 even though the end still lies
            // 30 ms later.
            if (f.timestamp[0] == 0) {
                EXPECT_EQ(pt.time_ns, 0u);
            }
            if (f.intensity_image.empty()) {
                EXPECT_EQ(pt.intensity, 0.f);
            }
        }
    }
}

TEST(Export, TheThreeLayoutsHoldEveryFieldOfEveryPoint) {
    const auto s = small_frame();
    std::vector<CloudPoint> p;
    ASSERT_TRUE(zq::frame_points(s, p));
    for (CloudFormat f : {CloudFormat::Pcd, CloudFormat::Ply, CloudFormat::Csv}) {
        SCOPED_TRACE(zq::cloud_extension(f));
        std::string bytes;
        // The frame id is passed to the encoder; only the PLY header is checked for it, as a
        // comment line.
        zq::encode_cloud(f, p, s.frame_id, bytes);
        const Read r = read_any(f, bytes);
        // PCD and CSV list plain names; the PLY reader keeps each declared type, so the types are
        // checked there too.
        const std::vector<std::string> fields =
            f == CloudFormat::Pcd ? std::vector<std::string>{"x", "y", "z", "intensity", "range", "echo", "row", "column", "time"}
            : f == CloudFormat::Ply
                ? std::vector<std::string>{"float:x", "float:y", "float:z", "float:intensity", "float:range",
                                           "uchar:echo", "ushort:row", "ushort:column", "double:time"}
                : std::vector<std::string>{"x", "y", "z", "intensity", "range", "echo", "row", "column", "time"};
        EXPECT_EQ(r.fields, fields);
        ASSERT_EQ(r.points.size(), p.size());
        EXPECT_EQ(r.header_points, p.size());
        for (std::size_t k = 0; k < p.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(r.points[k].x, p[k].x);  // bit-exact, in text too
            EXPECT_EQ(r.points[k].y, p[k].y);
            EXPECT_EQ(r.points[k].z, p[k].z);
            EXPECT_EQ(r.points[k].intensity, p[k].intensity);
            EXPECT_EQ(r.points[k].range, p[k].range);
            EXPECT_EQ(r.points[k].echo, p[k].echo);
            EXPECT_EQ(r.points[k].row, p[k].row);
            EXPECT_EQ(r.points[k].column, p[k].column);
            // Near 1.7e9 s a double steps by about 0.24 µs, so the binary double-second times are
            // compared within 1 µs.
            EXPECT_NEAR(r.times[k], double(p[k].time_ns) / 1e9, 1e-6);
            if (f == CloudFormat::Csv) {
                EXPECT_EQ(r.points[k].time_ns, p[k].time_ns);  // to the nanosecond
            }
        }
        if (f == CloudFormat::Ply) {
            EXPECT_NE(bytes.find("comment frame_id 77\n"), std::string::npos);
        }
    }
    // Unknown times: NaN in the binary layouts, an empty cell in the text.
    auto no_time = s;
    no_time.timestamp = {0, 0};
    ASSERT_TRUE(zq::frame_points(no_time, p));
    for (CloudFormat f : {CloudFormat::Pcd, CloudFormat::Ply, CloudFormat::Csv}) {
        std::string bytes;
        zq::encode_cloud(f, p, 1, bytes);
        const Read r = read_any(f, bytes);
        ASSERT_EQ(r.times.size(), p.size());
        for (double t : r.times) EXPECT_TRUE(std::isnan(t)) << zq::cloud_extension(f);
    }
    // No points: a valid, empty file.
    for (CloudFormat f : {CloudFormat::Pcd, CloudFormat::Ply, CloudFormat::Csv}) {
        std::string bytes;
        // An empty point list must still give a complete header declaring 0 points.
        zq::encode_cloud(f, {}, 1, bytes);
        const Read r = read_any(f, bytes);
        EXPECT_EQ(r.header_points, 0u);
        EXPECT_TRUE(r.points.empty());
    }
}

TEST(Export, NamesAndFormatNames) {
    // The frame index is zero-padded to six digits after the base name and an underscore.
    EXPECT_EQ(zq::cloud_file_name("run", 42, CloudFormat::Pcd), "run_000042.pcd");
    EXPECT_EQ(zq::cloud_file_name("zq_sample", 0, CloudFormat::Ply), "zq_sample_000000.ply");
    // A wider index is written in full, and a dot in the base name is kept as part of it.
    EXPECT_EQ(zq::cloud_file_name("a.b", 1234567, CloudFormat::Csv), "a.b_1234567.csv");  // wider when needed
    EXPECT_EQ(zq::cloud_format_from_name("PLY"), CloudFormat::Ply);
    EXPECT_EQ(zq::cloud_format_from_name("csv"), CloudFormat::Csv);
    // An unknown or empty name gives no format rather than a default.
    EXPECT_FALSE(zq::cloud_format_from_name("las"));
    EXPECT_FALSE(zq::cloud_format_from_name(""));
}

// ---- whole files ------------------------------------------------------------------------

TEST(Export, FilesAppearWholeOrNotAtAll) {
    TempDir dir;
    const std::string path = dir.file("f.pcd");
    // The first content is far larger than the 4096-byte limit set below, so the limited write
    // must fail part-way.
    const std::string first(100000, 'a'), second(50, 'b');
    std::string err;
    ASSERT_TRUE(zq::write_file_whole(path, first.data(), first.size(), false, &err)) << err;
    EXPECT_EQ(slurp(path), first);
    // Not overwriting: refused, the file as it was.
    EXPECT_FALSE(zq::write_file_whole(path, second.data(), second.size(), false, &err));
    EXPECT_NE(err.find("exists"), std::string::npos) << err;
    EXPECT_EQ(slurp(path), first);
    // With overwrite true the shorter content fully replaces the longer one.
    ASSERT_TRUE(zq::write_file_whole(path, second.data(), second.size(), true, &err)) << err;
    EXPECT_EQ(slurp(path), second);
    EXPECT_FALSE(zq::write_file_whole(dir.file("no/such/dir/f.pcd"), "x", 1, true, &err));
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"f.pcd"});  // no temporary file left

    // A write that fails half-way (the file size limit, as a full disk would):
    // neither a partial file under the name nor a temporary one stays.
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process; ignoring it
    // turns the overflow into a failing write.
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered, so it can be raised back without privileges.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool ok = zq::write_file_whole(dir.file("big.pcd"), first.data(), first.size(), true, &err);
    // Limit and handler are restored before any check so a failed EXPECT cannot leave later tests
    // under them.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"f.pcd"});
}

// ---- ranges of a recording ----------------------------------------------------------------

namespace {

// Members are built in declaration order, so dir, the stream and its live decode all exist before
// the constructor body writes the pcap.
struct Recording {
    TempDir dir;
    Stream s = make_stream(10, 8, 16, 2, 256);  // ids 100..109
    std::map<uint64_t, LidarZQ::scene_t> live = live_scenes(s.datagrams);
    std::unique_ptr<zq::DataFile> file;
    // A caller may pass a subset of the datagrams for the file; the reference frames in live still
    // come from the full stream.
    explicit Recording(const std::vector<Stream::Datagram>* dgrams = nullptr) {
        write_file(dir.file("run.pcap"), to_pcap(s, dgrams ? *dgrams : s.datagrams).bytes);
        file = zq::DataFile::open(dir.file("run.pcap"));
    }
};

}  // namespace

TEST(Export, ARangeBecomesOneFilePerFrameWithProgress) {
    Recording rec;
    ASSERT_TRUE(rec.file);
    for (CloudFormat f : {CloudFormat::Pcd, CloudFormat::Ply, CloudFormat::Csv}) {
        SCOPED_TRACE(zq::cloud_extension(f));
        zq::CloudExport job;
        job.out_dir = rec.dir.file(std::string("out_") + zq::cloud_extension(f));  // made when missing
        job.format = f;
        // first and last are inclusive frame indexes, so 3..6 is four frames.
        job.first = 3;
        job.last = 6;
        std::vector<std::pair<uint64_t, uint64_t>> calls;
        const auto r = zq::export_clouds(*rec.file, job, [&](uint64_t d, uint64_t t) {
            calls.emplace_back(d, t);
            return true;
        });
        EXPECT_TRUE(r.complete()) << r.error;
        EXPECT_EQ(r.frames, 4u);
        EXPECT_EQ(r.frames_written, 4u);
        // Progress is reported once before the first frame and after each, so four frames give
        // five calls ending at (4, 4).
        EXPECT_EQ(calls, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}}));
        const std::string ext = zq::cloud_extension(f);
        // Files are named from the recording's stem "run" and the frame index, not the frame id.
        EXPECT_EQ(names_in(job.out_dir), (std::vector<std::string>{"run_000003." + ext, "run_000004." + ext,
                                                                   "run_000005." + ext, "run_000006." + ext}));
        uint64_t points = 0, bytes = 0;
        for (uint64_t i = 3; i <= 6; ++i) {
            const std::string b = slurp(job.out_dir + "/" + zq::cloud_file_name("run", i, f));
            const Read got = read_any(f, b);
            std::vector<CloudPoint> want;
            // Frame index i holds the live frame with id 100 + i.
            ASSERT_TRUE(zq::frame_points(rec.live.at(100 + i), want));  // the live frame of that index
            ASSERT_EQ(got.points.size(), want.size());
            EXPECT_GT(want.size(), 0u);
            // Every 37th point is compared, enough to show a shifted or reordered point list.
            for (std::size_t k = 0; k < want.size(); k += 37) {
                EXPECT_EQ(got.points[k].x, want[k].x);
                EXPECT_EQ(got.points[k].range, want[k].range);
                EXPECT_EQ(got.points[k].column, want[k].column);
            }
            points += want.size();
            bytes += b.size();
        }
        EXPECT_EQ(r.points_written, points);
        EXPECT_EQ(r.bytes_written, bytes);
    }

    // The range is clamped at the recording's end; a start beyond it or an
    // end before the start is refused with nothing written.
    zq::CloudExport job;
    job.out_dir = rec.dir.file("tail");
    // last keeps its default and only frames 8 and 9 come out, so the range stops at the
    // recording's last index; the default format gives PCD files.
    job.first = 8;
    auto r = zq::export_clouds(*rec.file, job);
    EXPECT_TRUE(r.complete());
    EXPECT_EQ(names_in(job.out_dir), (std::vector<std::string>{"run_000008.pcd", "run_000009.pcd"}));
    job.out_dir = rec.dir.file("none");
    // Indexes run 0..9, so a start of 10 is past the end, and 5..4 ends before it starts.
    for (auto range : {std::pair<uint64_t, uint64_t>{10, 12}, {5, 4}}) {
        job.first = range.first;
        job.last = range.second;
        r = zq::export_clouds(*rec.file, job);
        EXPECT_FALSE(r.complete());
        EXPECT_FALSE(r.error.empty());
        EXPECT_EQ(r.frames_written, 0u);
    }
}

TEST(Export, CancelAndRefusalLeaveOnlyWholeFiles) {
    Recording rec;
    ASSERT_TRUE(rec.file);
    zq::CloudExport job;
    job.out_dir = rec.dir.file("out");
    // Cancelled after the second frame: two whole files, nothing else.
    auto r = zq::export_clouds(*rec.file, job, [](uint64_t done, uint64_t) { return done < 2; });
    EXPECT_TRUE(r.cancelled);
    EXPECT_FALSE(r.complete());
    EXPECT_EQ(r.frames_written, 2u);
    EXPECT_EQ(names_in(job.out_dir), (std::vector<std::string>{"run_000000.pcd", "run_000001.pcd"}));
    // A cut-off file would hold fewer body points than its header says, so equal counts show each
    // file is whole.
    for (const auto& n : names_in(job.out_dir))
        EXPECT_EQ(read_pcd(slurp(job.out_dir + "/" + n)).points.size(), read_pcd(slurp(job.out_dir + "/" + n)).header_points);

    // Again over the same folder without overwriting: refused before anything
    // is written (frames 2.. would be new, 0 and 1 are there).
    const std::string before = slurp(job.out_dir + "/run_000000.pcd");
    // overwrite is false by default and frames 0 and 1 exist, so the whole run is refused before
    // writing and the folder still holds two files.
    r = zq::export_clouds(*rec.file, job);
    EXPECT_FALSE(r.complete());
    EXPECT_NE(r.error.find("2 of the files exist"), std::string::npos) << r.error;
    EXPECT_EQ(names_in(job.out_dir).size(), 2u);
    // With overwriting: all ten.
    job.overwrite = true;
    r = zq::export_clouds(*rec.file, job);
    EXPECT_TRUE(r.complete()) << r.error;
    EXPECT_EQ(names_in(job.out_dir).size(), 10u);
    // Exporting the same frame twice gives identical bytes.
    EXPECT_EQ(slurp(job.out_dir + "/run_000000.pcd"), before);  // the same frame gives the same bytes

    // A folder that cannot be made.
    write_file(rec.dir.file("plain"), {1});
    job.out_dir = rec.dir.file("plain/sub");
    r = zq::export_clouds(*rec.file, job);
    EXPECT_FALSE(r.error.empty());
}

TEST(Export, FramesThatCannotBeWrittenAreNamedAndTheRestWritten) {
    // A recording without its direction table: ranges but no points.
    Stream s = make_stream(3, 8, 16, 2, 256);
    std::vector<Stream::Datagram> no_cal;
    // Leaving out the calibration datagrams gives frames with ranges but no direction table.
    for (const auto& d : s.datagrams)
        if (!d.calibration) no_cal.push_back(d);
    TempDir dir;
    write_file(dir.file("nocal.pcap"), to_pcap(s, no_cal).bytes);
    auto f = zq::DataFile::open(dir.file("nocal.pcap"));
    ASSERT_TRUE(f);
    zq::CloudExport job;
    job.out_dir = dir.file("out");
    // Frames that cannot be made go into problems while error stays empty; error is left for a job
    // that cannot run at all.
    auto r = zq::export_clouds(*f, job);
    EXPECT_FALSE(r.complete());
    EXPECT_TRUE(r.error.empty());
    EXPECT_EQ(r.frames_written, 0u);
    // One problem per frame, each naming the missing direction table.
    ASSERT_EQ(r.problems.size(), 3u);
    EXPECT_NE(r.problems[0].find("no direction table"), std::string::npos) << r.problems[0];
    // The folder is still made, since names_in would throw on a missing one, but holds no file.
    EXPECT_TRUE(names_in(job.out_dir).empty());

    // A frame file whose frame 1 is damaged inside (found on reading).
    write_file(dir.file("ok.pcap"), to_pcap(s, s.datagrams).bytes);
    auto cap = zq::DataFile::open(dir.file("ok.pcap"));
    ASSERT_TRUE(cap);
    ASSERT_TRUE(zq::write_bin(*cap, dir.file("d.bin"), true));
    auto bytes = read_file(dir.file("d.bin"));
    {
        // The frame file is opened only to find where frame 1's record begins; a byte 100 past
        // that record's header is flipped, and the DataFile is destroyed before the bytes are
        // written back.
        auto whole = zq::DataFile::open(dir.file("d.bin"));
        bytes[whole->frame(1).begin + zq::binfile::kRecordHeaderSize + 100] ^= 0xFF;
    }
    write_file(dir.file("d.bin"), bytes);
    auto bin = zq::DataFile::open(dir.file("d.bin"));
    ASSERT_TRUE(bin);
    job.out_dir = dir.file("out2");
    r = zq::export_clouds(*bin, job);
    EXPECT_FALSE(r.complete());
    // Damage costs only that frame: frames 0 and 2 are written, named with the stem "d", and frame
    // 1 is the single problem.
    EXPECT_EQ(r.frames_written, 2u);
    ASSERT_EQ(r.problems.size(), 1u);
    EXPECT_NE(r.problems[0].find("frame 1: damaged"), std::string::npos) << r.problems[0];
    EXPECT_EQ(names_in(job.out_dir), (std::vector<std::string>{"d_000000.pcd", "d_000002.pcd"}));
}
