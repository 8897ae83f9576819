// Discovery of devices by the "ZQXIPREQ" broadcast.
//
// connect_broadcast() opens a UDP socket allowed to broadcast and starts
// collecting answers at once; send_str() sends a request to every broadcast
// address of this host on the discovery port; get_ip_info() hands out the
// devices heard so far, in order of first arrival, each once.
#include "lidarzq_impl.h"
#include "zq_discovery.h"

namespace NAVRIX {

namespace {

struct DiscoveryFeature : LidarZQ::Impl::Feature {
    zq::discovery::Channel channel{zq::wire::kDefaultDiscoveryPort};
    void shutdown() override { channel.close(); }
};

DiscoveryFeature* discovery_of(LidarZQ::Impl& d) { return static_cast<DiscoveryFeature*>(d.discovery.get()); }

}  // namespace

bool LidarZQ::connect_broadcast() {
    if (d->discovery) d->discovery->shutdown();
    auto f = std::make_unique<DiscoveryFeature>();
    std::string error;
    if (!f->channel.open(&error)) {
        d->discovery.reset();
        d->emit_ack("[ZQ] Discovery channel could not be opened: " + error);
        return false;
    }
    d->discovery = std::move(f);
    return true;
}

bool LidarZQ::send_str(std::string& text) {
    auto* f = discovery_of(*d);
    return f && f->channel.send(text);
}

bool LidarZQ::get_ip_info(std::vector<ip_info_t>& devices) {
    auto* f = discovery_of(*d);
    if (!f || !f->channel.is_open()) return false;
    devices = f->channel.devices();
    return !devices.empty();
}

}  // namespace NAVRIX
