// Soak run: streams from zq-emulator for a long time over loopback with
// injected datagram loss, reordering and duplicates, kills the emulator and
// starts it again on the same port every few minutes, and reconnects the way
// a user of the library would: on the link-lost callback, retrying connect()
// until the device answers again. Prints resident memory once a minute, the
// frames delivered and the reconnects; at the end, the memory growth after
// the first minute and whether every restart was recovered.
//
//   bench_soak [--minutes N] [--restart-every M]      (defaults: 30 and 5)
//
// Resident memory rises by steps at the first reconnects, as new library
// threads get malloc arenas of their own; MALLOC_ARENA_MAX=1 shows the
// library's own use alone.
//
// Run it inside a private network namespace with only loopback:
//   scripts/netns-run build/bench/bench_soak --minutes 30
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "../tests/support/emulator_process.h"
#include "LidarZQ.h"

namespace {

using Clock = std::chrono::steady_clock;

long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// A loopback TCP port that is free now (the emulator binds it right after).
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

struct Link {
    std::mutex m;
    std::condition_variable cv;
    bool lost = false;
    std::string reason;
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> partial{0};
};

void on_scene(void* user, NAVRIX::LidarZQ::scene_t& s) {
    auto* l = static_cast<Link*>(user);
    ++l->frames;
    if (!s.complete()) ++l->partial;
}

void on_lost(void* user, std::string reason) {
    auto* l = static_cast<Link*>(user);
    std::lock_guard<std::mutex> g(l->m);
    l->lost = true;
    l->reason = std::move(reason);
    l->cv.notify_all();
}

std::unique_ptr<zqtest::EmulatorProcess> start_emulator(int port) {
    return std::make_unique<zqtest::EmulatorProcess>(std::vector<std::string>{
        "--port", std::to_string(port), "--fps", "20", "--loss", "2", "--reorder", "2", "--duplicate", "2"});
}

}  // namespace

int main(int argc, char** argv) {
    int minutes = 30, restart_every = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--minutes") == 0) minutes = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--restart-every") == 0) restart_every = std::max(1, std::atoi(argv[i + 1]));
        else {
            std::fprintf(stderr, "usage: bench_soak [--minutes N] [--restart-every M]\n");
            return 2;
        }
    }
    const int port = free_port();
    auto emu = start_emulator(port);
    if (!emu->ok()) {
        std::fprintf(stderr, "the emulator did not start (run inside a private network namespace)\n");
        return 1;
    }
    Link link;
    NAVRIX::LidarZQ lidar;
    lidar.register_scene_callback(&on_scene, &link);
    lidar.register_link_lost_callback(&on_lost, &link);
    const NAVRIX::IP_ADDRESS_T device{"127.0.0.1", port}, host{"0.0.0.0", 0};
    if (!lidar.connect(device, host) || !lidar.run()) {
        std::fprintf(stderr, "first connect failed\n");
        return 1;
    }

    // The user's side: on a lost link, disconnect and retry until the device is back.
    std::atomic<bool> quit{false};
    std::atomic<uint64_t> reconnects{0}, losses{0};
    std::atomic<double> longest_outage{0};
    std::thread reconnector([&] {
        while (!quit) {
            {
                std::unique_lock<std::mutex> g(link.m);
                link.cv.wait_for(g, std::chrono::milliseconds(200), [&] { return link.lost; });
                if (!link.lost) continue;
                link.lost = false;
            }
            ++losses;
            const auto t0 = Clock::now();
            lidar.disconnect();
            while (!quit) {
                if (lidar.connect(device, host) && lidar.run()) {
                    ++reconnects;
                    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
                    if (s > longest_outage) longest_outage = s;
                    break;
                }
                lidar.disconnect();
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
        }
    });

    std::printf("minute  rss_MiB  frames_total  frames_minute  partial_total  restarts  link_losses  reconnects\n");
    const auto t_start = Clock::now();
    long rss_after_first = 0, rss_max_after_first = 0;
    uint64_t last_frames = 0;
    int restarts = 0;
    for (int minute = 1; minute <= minutes; ++minute) {
        std::this_thread::sleep_until(t_start + std::chrono::minutes(minute));
        const long rss = rss_kib();
        const uint64_t f = link.frames.load();
        std::printf("%6d  %7.1f  %12llu  %13llu  %13llu  %8d  %11llu  %10llu\n", minute, double(rss) / 1024.0,
                    (unsigned long long)f, (unsigned long long)(f - last_frames),
                    (unsigned long long)link.partial.load(), restarts, (unsigned long long)losses.load(),
                    (unsigned long long)reconnects.load());
        std::fflush(stdout);
        last_frames = f;
        if (minute == 1) rss_after_first = rss;
        if (minute > 1) rss_max_after_first = std::max(rss_max_after_first, rss);
        if (minute % restart_every == 0 && minute < minutes) {
            emu->stop(SIGKILL);  // the device vanishes
            emu = start_emulator(port);
            ++restarts;
            if (!emu->ok()) std::fprintf(stderr, "the emulator did not start again at minute %d\n", minute);
        }
    }
    // Give a restart in progress the chance to finish before the verdict.
    const auto wait_until = Clock::now() + std::chrono::seconds(10);
    while (reconnects.load() < uint64_t(restarts) && Clock::now() < wait_until)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    quit = true;
    reconnector.join();
    lidar.stop();
    lidar.disconnect();

    const long rss_end = rss_kib();
    std::printf("\nminutes %d, frames delivered %llu (partial %llu), emulator restarts %d, link losses %llu, "
                "reconnects %llu, longest outage %.1f s\n",
                minutes, (unsigned long long)link.frames.load(), (unsigned long long)link.partial.load(), restarts,
                (unsigned long long)losses.load(), (unsigned long long)reconnects.load(), longest_outage.load());
    if (minutes > 1)
        std::printf("resident memory: %.1f MiB after minute 1, at most %.1f MiB later (%+.1f MiB), %.1f MiB at the end\n",
                    double(rss_after_first) / 1024.0, double(rss_max_after_first) / 1024.0,
                    double(rss_max_after_first - rss_after_first) / 1024.0, double(rss_end) / 1024.0);
    const bool recovered = reconnects.load() == uint64_t(restarts);
    std::printf("every restart recovered: %s\n", recovered ? "yes" : "no");
    return recovered ? 0 : 1;
}
