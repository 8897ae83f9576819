/*
 * Gives the LidarZQ calls defined here placeholder bodies: api_info builds real text, every call
 * returning bool returns false, the two frame counters return 0, and the rest do nothing. The
 * private Impl is empty, so no call keeps any state between calls and the order of calls makes no
 * difference.
 */
#include "LidarZQ.h"

// Interim build of the library: only the version text is real yet; every
// device operation reports failure until the transport lands.
namespace NAVRIX {

struct LidarZQ::Impl {};

// The constructor allocates the empty Impl and the defaulted destructor frees it through the
// unique_ptr d, so each object owns exactly one Impl.
LidarZQ::LidarZQ() : d(new Impl) {}
LidarZQ::~LidarZQ() = default;

// ZQ_LIB_VERSION is appended to a std::string with operator+, so it has to expand to text.
std::string LidarZQ::api_info() { return std::string("NAVRIX LidarZQ library v") + ZQ_LIB_VERSION; }

// The callback and user pointer are dropped, so no acknowledgement or scene ever reaches the
// caller.
void LidarZQ::register_ack_callback(ack_callback_t, void*) {}
bool LidarZQ::connect(IP_ADDRESS_T, IP_ADDRESS_T) { return false; }
void LidarZQ::register_scene_callback(scene_callback_t, void*) {}
bool LidarZQ::run() { return false; }
void LidarZQ::stop() {}
void LidarZQ::disconnect() {}
bool LidarZQ::record_start(std::string) { return false; }
void LidarZQ::record_stop() {}
bool LidarZQ::play_start(std::string) { return false; }
bool LidarZQ::get_file_size(uint64_t&) { return false; }
bool LidarZQ::get_scene(scene_t&, int) { return false; }
void LidarZQ::play_stop() {}
bool LidarZQ::send_json(nlohmann::json&) { return false; }
bool LidarZQ::json_write_to_memory() { return false; }
bool LidarZQ::json_read_from_memory(nlohmann::json&) { return false; }
bool LidarZQ::ambient_enable(bool) { return false; }
bool LidarZQ::depth_enable(bool) { return false; }
bool LidarZQ::intensity_enable(bool) { return false; }
bool LidarZQ::multi_echo_enable(bool) { return false; }
bool LidarZQ::depth_completion(bool) { return false; }
bool LidarZQ::fps10(bool) { return false; }
bool LidarZQ::capture() { return false; }
bool LidarZQ::tcp_fw_upload(const char*) { return false; }
bool LidarZQ::connect_broadcast() { return false; }
bool LidarZQ::send_str(std::string&) { return false; }
bool LidarZQ::get_ip_info(std::vector<ip_info_t>&) { return false; }
// Both counters report 0 whether or not connect was called.
uint64_t LidarZQ::frames_received() const { return 0; }
uint64_t LidarZQ::frames_dropped() const { return 0; }

}  // namespace NAVRIX
