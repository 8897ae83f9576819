// Arbitrary datagrams into the discovery answer parser, as the library's
// discovery channel receives them from the network.
//
// Checks beyond "no crash": an accepted answer encodes back to an answer that
// parses to the same record, and the device list never grows past its limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "zq_discovery.h"

namespace {

bool same(const zq::discovery::ip_info_t& a, const zq::discovery::ip_info_t& b) {
    return a.mac == b.mac && a.gateway == b.gateway && a.netmask == b.netmask && a.device_ip == b.device_ip &&
           a.local_ip == b.local_ip && a.device_port == b.device_port && a.local_port == b.local_port &&
           a.serial_number == b.serial_number;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static zq::discovery::AnswerList list;

    (void)zq::discovery::is_request(data, size);
    auto info = zq::discovery::parse_answer(data, size);
    if (!info) return 0;
    if (info->serial_number.empty() || info->serial_number.size() > zq::discovery::kSerialField) std::abort();
    const auto again = zq::discovery::encode_answer(*info);
    if (again.empty()) std::abort();
    auto back = zq::discovery::parse_answer(again.data(), again.size());
    if (!back || !same(*back, *info)) std::abort();

    list.add(*info);
    if (list.devices().size() > zq::discovery::kMaxDevices) std::abort();
    return 0;
}
