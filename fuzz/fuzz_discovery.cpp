// Arbitrary datagrams into the discovery answer parser, as the library's
// discovery channel receives them from the network.
//
// The input is read twice: whole, as one datagram; then as a sequence of
// datagrams (a length byte, then that many bytes) that go into one answer
// list, as the answers to one request arrive.
//
// Checks beyond "no crash": an accepted answer encodes back to an answer that
// parses to the same record; the list keeps each device once, in order of
// arrival, and never grows past its limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "zq_discovery.h"

namespace {

namespace disc = zq::discovery;

bool same(const disc::ip_info_t& a, const disc::ip_info_t& b) {
    return a.mac == b.mac && a.gateway == b.gateway && a.netmask == b.netmask && a.device_ip == b.device_ip &&
           a.local_ip == b.local_ip && a.device_port == b.device_port && a.local_port == b.local_port &&
           a.serial_number == b.serial_number;
}

void check_answer(const uint8_t* data, std::size_t size, disc::AnswerList& list) {
    (void)disc::is_request(data, size);
    auto info = disc::parse_answer(data, size);
    if (!info) return;
    if (info->serial_number.empty() || info->serial_number.size() > disc::kSerialField) std::abort();
    const auto again = disc::encode_answer(*info);
    if (again.empty()) std::abort();
    auto back = disc::parse_answer(again.data(), again.size());
    if (!back || !same(*back, *info)) std::abort();

    const auto before = list.devices();
    const bool known = std::any_of(before.begin(), before.end(), [&](const disc::ip_info_t& d) { return same(d, *info); });
    const auto added = list.add(*info);
    const auto& after = list.devices();
    if (after.size() > disc::kMaxDevices) std::abort();
    switch (added) {
    case disc::AnswerList::Added::New:
        if (known || after.size() != before.size() + 1 || !same(after.back(), *info)) std::abort();
        break;
    case disc::AnswerList::Added::Duplicate:
        if (!known || after.size() != before.size()) std::abort();
        break;
    case disc::AnswerList::Added::Full:
        if (known || before.size() != disc::kMaxDevices || after.size() != before.size()) std::abort();
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    disc::AnswerList single;
    check_answer(data, size, single);

    disc::AnswerList list;
    for (std::size_t at = 0; at < size;) {
        const std::size_t n = std::min<std::size_t>(data[at], size - at - 1);
        check_answer(data + at + 1, n, list);
        at += 1 + n;
    }
    return 0;
}
