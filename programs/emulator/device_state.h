// The emulated device's settings: the output registers ("PL_Reg"), the
// network settings ("IP_Setting") and the non-volatile memory that
// json_write_to_memory fills. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace emu {

struct PlReg {
    int sync_mode = 0;          // 0 Master, 1 Slave, 2 Capture
    int output_polarity = 0;    // 0 low->high, 1 high->low
    int input_polarity = 0;
    int packet_ambient_en = 1;
    int packet_depth_en = 1;
    int packet_intensity_en = 1;
    int frame_interval = 20;    // frame rate in frames/s
    int depth_complt_en = 0;
    int packet_multi_echo_en = 0;
};

class DeviceState {
public:
    // Loads the memory from `state_dir` (if given and present).
    DeviceState(std::string serial, int factory_fps, std::string state_dir);

    const std::string& serial() const { return serial_; }

    // Applies a device configuration object; all or nothing. On refusal
    // `error` says why.
    bool apply(const nlohmann::json& config, std::string& error);

    // Copies the running "IP_Setting" and "PL_Reg" into the memory (and the
    // state folder). False if the folder cannot be written.
    bool write_memory(std::string& error);

    // The memory: "serial_number", "IP_Setting", "PL_Reg".
    nlohmann::json memory() const;

    PlReg registers() const;
    nlohmann::json running_json() const;  // "IP_Setting" and "PL_Reg" in force

    static nlohmann::json to_json(const PlReg& r);

private:
    std::string memory_path() const;

    mutable std::mutex m_;
    std::string serial_;
    std::string state_dir_;
    PlReg reg_;
    nlohmann::json ip_;          // running IP_Setting
    nlohmann::json stored_reg_;  // memory
    nlohmann::json stored_ip_;
};

// Dotted-decimal IPv4 text: four groups of one to three digits, each at most 255.
bool is_ipv4_text(const std::string& s);

}  // namespace emu
