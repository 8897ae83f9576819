// Captures of the emulator's traffic on loopback written by the packet
// analyser's own capture tool (dumpcap), and one client session against the
// emulator to capture: a discovery request, the control link, a stream of
// frames and a firmware upload. Everything stays on 127.0.0.1 inside the
// test's private network namespace.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LidarZQ.h"
#include "zq_firmware.h"
#include "zq_wire.h"

namespace capture_test {

inline bool have_tool(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// dumpcap writing `out`, started with `args` (interfaces, filters, format).
// Ends with the test (SIGINT, then SIGKILL), and with the test process.
class Dumpcap {
public:
    Dumpcap(const std::vector<std::string>& args, const std::string& out) : log_(out + ".log") {
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                dup2(fd, STDERR_FILENO);
                dup2(fd, STDOUT_FILENO);
            }
            std::vector<std::string> all = {"dumpcap"};
            all.insert(all.end(), args.begin(), args.end());
            for (const char* a : {"-w", out.c_str()}) all.push_back(a);
            std::vector<char*> argv;
            for (auto& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp("dumpcap", argv.data());
            _exit(127);
        }
    }
    ~Dumpcap() { stop(); }
    Dumpcap(const Dumpcap&) = delete;
    Dumpcap& operator=(const Dumpcap&) = delete;

    // Capturing (it names its file once the capture runs); false after 5 s.
    bool ready() {
        for (int i = 0; i < 100 && pid_ > 0; ++i) {
            if (log().find("File: ") != std::string::npos) return true;
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Ends the capture (dumpcap writes its statistics block and closes the
    // file); true when it exited normally.
    bool stop() {
        if (pid_ <= 0) return false;
        ::kill(pid_, SIGINT);
        int st = 0;
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(st) && WEXITSTATUS(st) == 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        pid_ = -1;
        return false;
    }
    std::string log() const {
        std::ifstream in(log_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    pid_t pid_ = -1;
    std::string log_;
};

// A UDP port on 127.0.0.1 that is free right now.
inline uint16_t free_udp_port() {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

// What the client of a session saw.
struct Session {
    std::string discovery_serial;  // from the answer to the discovery request; empty: none
    std::map<uint64_t, NAVRIX::LidarZQ::scene_t> frames;  // delivered live, by id
    std::vector<std::string> acks;  // acknowledgement texts, in order
    bool firmware_done = false;
};

// One session against the emulator listening on 127.0.0.1:`control_port`:
// a discovery request to its discovery port, connect (frames to
// `host_port`), both echoes on, run until `frames` frames came, stop; then,
// when `firmware` is set, the upload of a small image (the emulator accepts
// it and restarts), and disconnect.
inline Session run_session(int control_port, uint16_t host_port, std::size_t frames, bool firmware,
                           const std::string& scratch_dir) {
    using namespace std::chrono_literals;
    Session out;
    {
        const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(zq::wire::kDefaultDiscoveryPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{2, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::sendto(s, zq::wire::kDiscoveryRequest, zq::wire::kDiscoveryRequestSize, 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
        uint8_t buf[2048];
        const ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n > 0)
            if (auto a = zq::wire::decode_discovery_answer(buf, std::size_t(n))) out.discovery_serial = a->serial_number;
        ::close(s);
    }
    struct Sink {
        std::mutex m;
        std::condition_variable cv;
        Session* s = nullptr;
        static void on_scene(void* u, NAVRIX::LidarZQ::scene_t& sc) {
            auto* k = static_cast<Sink*>(u);
            std::lock_guard<std::mutex> g(k->m);
            k->s->frames[sc.frame_id] = sc;
            k->cv.notify_all();
        }
        static void on_ack(void* u, std::string text) {
            auto* k = static_cast<Sink*>(u);
            std::lock_guard<std::mutex> g(k->m);
            k->s->acks.push_back(text);
            if (text == zq::fw::kUploadDone) k->s->firmware_done = true;
            k->cv.notify_all();
        }
    } sink;
    sink.s = &out;
    NAVRIX::LidarZQ lidar;
    lidar.register_ack_callback(&Sink::on_ack, &sink);
    lidar.register_scene_callback(&Sink::on_scene, &sink);
    if (!lidar.connect({"127.0.0.1", control_port}, {"127.0.0.1", host_port})) return out;
    lidar.multi_echo_enable(true);
    if (lidar.run()) {
        std::unique_lock<std::mutex> g(sink.m);
        sink.cv.wait_for(g, 10s, [&] { return out.frames.size() >= frames; });
    }
    lidar.stop();
    if (firmware) {
        std::vector<uint8_t> payload(2000);
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
        const auto image = zq::fw::make_image(2, "20240901162945", payload);
        const std::string path = scratch_dir + "/" + zq::fw::image_file_name(2, "20240901162945");
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                    std::streamsize(image.size()));
        if (lidar.tcp_fw_upload(path.c_str())) {
            std::unique_lock<std::mutex> g(sink.m);
            sink.cv.wait_for(g, 15s, [&] { return out.firmware_done; });
        }
    }
    lidar.disconnect();
    return out;
}

}  // namespace capture_test
