// An emulator process for a test: started with arguments, ready once it has
// printed its "listening on" line, stopped (SIGTERM, then SIGKILL) at the end.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace test_emu {

class Process {
public:
    explicit Process(const std::vector<std::string>& args) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            std::vector<char*> argv{const_cast<char*>(ZQ_EMULATOR_PATH)};
            for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(ZQ_EMULATOR_PATH, argv.data());
            _exit(127);
        }
        close(fds[1]);
        out_ = fds[0];
    }
    ~Process() { stop(); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Waits (at most `limit`) for the "listening on" line; true when it came.
    bool ready(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (out_ >= 0 && text_.find("listening on") == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, int(left.count())) <= 0) return false;
            char buf[256];
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) return false;
            text_.append(buf, std::size_t(n));
        }
        return out_ >= 0;
    }

    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st = 0;
            // a bounded grace (5 s) for the emulator's own shutdown and checks
            for (int i = 0; i < 250 && waitpid(pid_, &st, WNOHANG) == 0; ++i) usleep(20000);
            if (waitpid(pid_, &st, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &st, 0);
            }
            pid_ = -1;
        }
        if (out_ >= 0) {
            close(out_);
            out_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string text_;
};

// Folders made for a test program, removed when it exits.
inline std::vector<std::string>& made_dirs() {
    static std::vector<std::string> dirs;
    static const bool hooked = [] {
        std::atexit([] {
            std::error_code ec;
            for (const auto& d : made_dirs()) std::filesystem::remove_all(d, ec);
        });
        return true;
    }();
    (void)hooked;
    return dirs;
}

// A state folder whose stored network settings say where the device streams to.
inline std::string state_dir(const std::string& tag, const std::string& zq_ip, int zq_port, const std::string& pc_ip,
                             int pc_port) {
    const std::string dir = "/tmp/gtest_emu_" + std::to_string(getpid()) + "_" + tag;
    mkdir(dir.c_str(), 0700);
    made_dirs().push_back(dir);
    nlohmann::json mem = {
        {"IP_Setting",
         {{"zq_ip", zq_ip}, {"zq_port", zq_port}, {"pc_ip", pc_ip}, {"pc_port", pc_port}, {"gateway", "10.0.0.1"},
          {"netmask", "255.0.0.0"}}},
        {"PL_Reg", nlohmann::json::object()}};
    std::ofstream(dir + "/zq_memory.json") << mem.dump(2);
    std::remove((dir + "/zq_firmware.json").c_str());
    return dir;
}

}  // namespace test_emu
