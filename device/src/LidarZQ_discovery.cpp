// Discovery of devices by the "ZQXIPREQ" broadcast.
//
// connect_broadcast() opens a UDP socket allowed to broadcast and starts
// collecting answers at once; send_str() sends a request to every broadcast
// address of this host on the discovery port; get_ip_info() hands out the
// devices heard so far, in order of first arrival, each once.
#include "lidarzq_impl.h"
#include "zq_discovery.h"

namespace NAVRIX {

struct DiscoveryFeature {
    zq::discovery::Channel channel{zq::wire::kDefaultDiscoveryPort};
    ~DiscoveryFeature() { channel.close(); }
};

void FeatureDeleter::operator()(DiscoveryFeature* f) const { delete f; }

bool LidarZQ::connect_broadcast() {
    d->features.discovery.reset();  // an earlier channel closes first: they share the port
    FeaturePtr<DiscoveryFeature> f(new DiscoveryFeature);
    std::string error;
    if (!f->channel.open(&error)) {
        d->emit_ack("[ZQ] Discovery channel could not be opened: " + error);
        return false;
    }
    d->features.discovery = std::move(f);
    return true;
}

bool LidarZQ::send_str(std::string& text) {
    auto* f = d->features.discovery.get();
    return f && f->channel.send(text);
}

bool LidarZQ::get_ip_info(std::vector<ip_info_t>& devices) {
    auto* f = d->features.discovery.get();
    if (!f || !f->channel.is_open()) return false;
    devices = f->channel.devices();
    return !devices.empty();
}

}  // namespace NAVRIX
