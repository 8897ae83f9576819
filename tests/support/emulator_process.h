// Runs zq-emulator as a child process, for tests and benchmarks: the one
// launcher they all use. By default on a free loopback port; its standard
// error goes to a log file that is printed when asked (e.g. on a failure);
// the destructor stops it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace zqtest {

// The emulator built beside the tests ("" when there is none).
inline std::string built_emulator() {
#ifdef ZQ_EMULATOR_PATH
    return ZQ_EMULATOR_PATH;
#else
    return std::string();
#endif
}

class EmulatorProcess {
public:
    // Extra command-line options after "--ip 127.0.0.1 --port 0 --data-port 0"
    // (a later option wins, e.g. "--port 2000").
    explicit EmulatorProcess(std::vector<std::string> extra = {}, std::string path = built_emulator()) {
        char tmpl[] = "/tmp/zq-emulator-log-XXXXXX";
        const int logfd = mkstemp(tmpl);
        log_path_ = tmpl;
        int out[2];
        if (pipe(out) != 0) return;
        std::vector<std::string> args = {path, "--ip", "127.0.0.1", "--port", "0", "--data-port", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, logfd, 2);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        close(logfd);
        // Wait (at most 5 s) for "zq-emulator listening on ADDRESS:PORT".
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char c;
            if (read(out[0], &c, 1) != 1) break;
            if (c == '\n') break;
            line += c;
        }
        close(out[0]);
        const auto colon = line.rfind(':');
        if (line.rfind("zq-emulator listening on ", 0) == 0 && colon != std::string::npos)
            port_ = std::atoi(line.c_str() + colon + 1);
    }
    // Stops it as a user would (SIGTERM), so that its own shutdown and checks
    // run; an unclean end is shown with the emulator's log.
    ~EmulatorProcess() {
        const bool was_running = pid_ > 0;
        const int st = stop(SIGTERM);
        if (was_running && !(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0))
            std::fprintf(stderr, "zq-emulator did not end cleanly (wait status %d); its log:\n%s\n", st, log().c_str());
        std::remove(log_path_.c_str());
    }
    EmulatorProcess(const EmulatorProcess&) = delete;
    EmulatorProcess& operator=(const EmulatorProcess&) = delete;

    bool ok() const { return pid_ > 0 && port_ > 0; }
    // Still running (a process that has ended is reaped here).
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
        pid_ = -1;
        exit_status_ = status;
        return false;
    }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }

    void signal(int sig) {
        if (pid_ > 0) ::kill(pid_, sig);
    }
    // Sends `sig` and waits (at most 5 s) for the exit; returns the wait status, -1 if still running.
    int stop(int sig = SIGTERM) {
        if (pid_ <= 0) return exit_status_;
        ::kill(pid_, SIGCONT);
        ::kill(pid_, sig);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                exit_status_ = status;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
    }
    std::string log() const {
        std::ifstream in(log_path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    int exit_status_ = -1;
    std::string log_path_;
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

}  // namespace zqtest
