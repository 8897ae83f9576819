/*
 * Keeps the emulated device's running registers and network settings, plus a stored copy that
 * stands for its non-volatile memory. Incoming JSON is checked against a table of registers with
 * their ranges and against a fixed set of network keys. Each check writes into a scratch copy, and
 * the copy is committed only when every member passes. The constructor starts from factory values
 * and, when a state folder is given, lays the stored file over them through the same checks.
 * apply, write_memory, memory, registers and running_json each take the mutex.
 */
#include "device_state.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "emu_log.h"

namespace emu {

namespace {

// One row per PL_Reg register: its JSON key, a pointer to the matching PlReg member, and the
// inclusive range that check_reg accepts.
struct RegSpec {
    const char* key;
    int PlReg::*field;
    int lo, hi;
};

// Both check_reg and to_json walk this table, so a register listed here is both accepted and
// reported, and one not listed is refused as unknown.
const RegSpec kRegs[] = {
    {"sync_mode", &PlReg::sync_mode, 0, 2},
    {"output_polarity", &PlReg::output_polarity, 0, 1},
    {"input_polarity", &PlReg::input_polarity, 0, 1},
    {"packet_ambient_en", &PlReg::packet_ambient_en, 0, 1},
    {"packet_depth_en", &PlReg::packet_depth_en, 0, 1},
    {"packet_intensity_en", &PlReg::packet_intensity_en, 0, 1},
    {"frame_interval", &PlReg::frame_interval, 1, 30},
    {"depth_complt_en", &PlReg::depth_complt_en, 0, 1},
    {"packet_multi_echo_en", &PlReg::packet_multi_echo_en, 0, 1},
};

nlohmann::json factory_ip() {
    return {{"zq_ip", "192.168.1.10"}, {"zq_port", 2000},       {"pc_ip", "192.168.1.15"},
            {"pc_port", 7000},         {"gateway", "192.168.1.1"}, {"netmask", "255.255.255.0"}};
}

// Checks "PL_Reg" and writes it into `r`; all keys known, all integers in range.
bool check_reg(const nlohmann::json& j, PlReg& r, std::string& error) {
    if (!j.is_object()) {
        error = "\"PL_Reg\" must be an object";
        return false;
    }
    // Keys are looked up linearly in kRegs and written into r as they pass, so a failure leaves r
    // partly changed and the callers discard it. Keys absent from j keep r's value, so a partial
    // object changes only the registers it names.
    for (auto it = j.begin(); it != j.end(); ++it) {
        const RegSpec* spec = nullptr;
        for (const auto& s : kRegs)
            if (it.key() == s.key) spec = &s;
        if (!spec) {
            error = "unknown register \"" + it.key() + "\"";
            return false;
        }
        if (!it->is_number_integer()) {
            error = "register \"" + it.key() + "\" must be an integer";
            return false;
        }
        // The value is read as 64 bits before the range check, so a huge value is refused instead
        // of wrapping in the int cast. For example, frame_interval 31 gives "out of range (1..30):
        // 31".
        const int64_t v = it->get<int64_t>();
        if (v < spec->lo || v > spec->hi) {
            error = "register \"" + it.key() + "\" out of range (" + std::to_string(spec->lo) + ".." +
                    std::to_string(spec->hi) + "): " + std::to_string(v);
            return false;
        }
        r.*(spec->field) = int(v);
    }
    return true;
}

// Address keys must pass is_ipv4_text, port keys must be integers 1..65535, and any other key is
// refused. Accepted members are merged into ip over its existing values.
bool check_ip(const nlohmann::json& j, nlohmann::json& ip, std::string& error) {
    if (!j.is_object()) {
        error = "\"IP_Setting\" must be an object";
        return false;
    }
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string& k = it.key();
        if (k == "zq_ip" || k == "pc_ip" || k == "gateway" || k == "netmask") {
            if (!it->is_string() || !is_ipv4_text(it->get<std::string>())) {
                error = "\"" + k + "\" must be an IPv4 address text";
                return false;
            }
        } else if (k == "zq_port" || k == "pc_port") {
            if (!it->is_number_integer() || it->get<int64_t>() < 1 || it->get<int64_t>() > 65535) {
                error = "\"" + k + "\" must be an integer port 1..65535";
                return false;
            }
        } else {
            error = "unknown network setting \"" + k + "\"";
            return false;
        }
        ip[k] = *it;
    }
    return true;
}

}  // namespace

bool is_ipv4_text(const std::string& s) {
    int groups = 0, digits = 0, value = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '.') {
            if (digits == 0 || value > 255) return false;
            ++groups;
            digits = value = 0;
        } else if (s[i] >= '0' && s[i] <= '9') {
            if (++digits > 3) return false;
            value = value * 10 + (s[i] - '0');
        } else {
            return false;
        }
    }
    return groups == 4;
}

nlohmann::json DeviceState::to_json(const PlReg& r) {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& s : kRegs) j[s.key] = r.*(s.field);
    return j;
}

// The stored copies start as the factory values, so memory() reports those when nothing is loaded.
DeviceState::DeviceState(std::string serial, int factory_fps, std::string state_dir)
    : serial_(std::move(serial)), state_dir_(std::move(state_dir)) {
    reg_.frame_interval = factory_fps;
    ip_ = factory_ip();
    stored_reg_ = to_json(reg_);
    stored_ip_ = ip_;
    if (state_dir_.empty()) return;
    std::ifstream in(memory_path());
    if (!in) {
        log("no stored memory in " + state_dir_ + ": factory settings");
        return;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    auto j = nlohmann::json::parse(ss.str(), nullptr, false);
    std::string error;
    // The checks run on copies, so a stored file that fails any check leaves the factory values
    // whole instead of half applied.
    PlReg r = reg_;
    nlohmann::json ip = ip_;
    if (!j.is_object() || !j.contains("PL_Reg") || !j.contains("IP_Setting") || !check_reg(j["PL_Reg"], r, error) ||
        !check_ip(j["IP_Setting"], ip, error)) {
        log("stored memory " + memory_path() + " is unreadable (" + error + "): factory settings");
        return;
    }
    reg_ = r;
    ip_ = ip;
    stored_reg_ = to_json(reg_);
    stored_ip_ = ip_;
    log("loaded stored settings from " + memory_path());
}

std::string DeviceState::memory_path() const { return state_dir_ + "/zq_memory.json"; }

// Changes are made to copies under the lock, and both are committed only after every member
// passes, so a refused configuration changes nothing. serial_number is skipped. An empty object
// changes nothing and returns true.
bool DeviceState::apply(const nlohmann::json& config, std::string& error) {
    if (!config.is_object()) {
        error = "the configuration must be a JSON object";
        return false;
    }
    std::lock_guard<std::mutex> l(m_);
    PlReg r = reg_;
    nlohmann::json ip = ip_;
    for (auto it = config.begin(); it != config.end(); ++it) {
        if (it.key() == "PL_Reg") {
            if (!check_reg(*it, r, error)) return false;
        } else if (it.key() == "IP_Setting") {
            if (!check_ip(*it, ip, error)) return false;
        } else if (it.key() != "serial_number") {  // read-only, ignored
            error = "unknown member \"" + it.key() + "\"";
            return false;
        }
    }
    reg_ = r;
    ip_ = ip;
    return true;
}

bool DeviceState::write_memory(std::string& error) {
    std::lock_guard<std::mutex> l(m_);
    nlohmann::json mem = {{"serial_number", serial_}, {"IP_Setting", ip_}, {"PL_Reg", to_json(reg_)}};
    // Without a state folder only the in-process stored copy is updated, so the memory lasts until
    // exit.
    if (!state_dir_.empty()) {
        // Write a new file, then move it over the old one: never half a memory.
        const std::string tmp = memory_path() + ".tmp";
        {
            std::ofstream out(tmp, std::ios::trunc);
            out << mem.dump(2) << "\n";
            out.flush();
            if (!out) {
                error = "cannot write " + tmp;
                std::remove(tmp.c_str());
                return false;
            }
        }
        // rename replaces the target in one step, so the file holds either the old memory or the
        // new one.
        if (std::rename(tmp.c_str(), memory_path().c_str()) != 0) {
            error = "cannot replace " + memory_path();
            std::remove(tmp.c_str());
            return false;
        }
    }
    stored_reg_ = mem["PL_Reg"];
    stored_ip_ = mem["IP_Setting"];
    return true;
}

// Reports the stored copy, which differs from running_json until write_memory copies the running
// values in.
nlohmann::json DeviceState::memory() const {
    std::lock_guard<std::mutex> l(m_);
    return {{"serial_number", serial_}, {"IP_Setting", stored_ip_}, {"PL_Reg", stored_reg_}};
}

PlReg DeviceState::registers() const {
    std::lock_guard<std::mutex> l(m_);
    return reg_;
}

nlohmann::json DeviceState::running_json() const {
    std::lock_guard<std::mutex> l(m_);
    return {{"IP_Setting", ip_}, {"PL_Reg", to_json(reg_)}};
}

}  // namespace emu
