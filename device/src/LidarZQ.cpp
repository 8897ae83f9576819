// NAVRIX::LidarZQ: construction, callbacks and the live device link.
// Recording/playback, discovery and firmware upload live in their own files.
#include "LidarZQ.h"

#include "lidarzq_impl.h"
#include "zq_version.h"

namespace NAVRIX {

using zq::wire::MsgType;

// ---- Impl --------------------------------------------------------------------------

void LidarZQ::Impl::set_ack_callback(ack_callback_t cb, void* user) {
    // The setters take cb_mutex so that a registration racing with an emit on a library thread
    // replaces the callback and its user pointer together; an emitter sees either the old pair or
    // the new pair, never a mix.
    std::lock_guard<std::mutex> l(cb_mutex);
    ack_cb = cb;
    ack_user = user;
}

void LidarZQ::Impl::set_scene_callback(scene_callback_t cb, void* user) {
    std::lock_guard<std::mutex> l(cb_mutex);
    scene_cb = cb;
    scene_user = user;
}

void LidarZQ::Impl::set_link_lost_callback(link_callback_t cb, void* user) {
    std::lock_guard<std::mutex> l(cb_mutex);
    lost_cb = cb;
    lost_user = user;
}

void LidarZQ::Impl::emit_link_lost(const std::string& reason) {
    link_callback_t cb;
    void* user;
    {
        // The pair is copied under the lock and called after the lock is released, so the callback
        // may itself register or replace callbacks without deadlocking on cb_mutex.
        std::lock_guard<std::mutex> l(cb_mutex);
        cb = lost_cb;
        user = lost_user;
    }
    if (cb) cb(user, reason);
}

void LidarZQ::Impl::emit_ack(const std::string& text) {
    ack_callback_t cb;
    void* user;
    std::vector<std::function<void(const std::string&)>> obs;
    {
        std::lock_guard<std::mutex> l(cb_mutex);
        cb = ack_cb;
        user = ack_user;
        // Observers are copied out so that others can be added or removed during delivery without
        // upsetting the iteration; an observer removed after this copy can still receive this one
        // text.
        for (auto& kv : event_observers) obs.push_back(kv.second);
    }
    // Observers run first, in ascending handle order because event_observers is a std::map, and
    // the ack callback runs last.
    for (auto& o : obs) o(text);
    if (cb) cb(user, text);
}

void LidarZQ::Impl::emit_scene(scene_t& scene) {
    scene_callback_t cb;
    void* user;
    {
        std::lock_guard<std::mutex> l(cb_mutex);
        cb = scene_cb;
        user = scene_user;
    }
    if (cb) cb(user, scene);
}

int LidarZQ::Impl::add_event_observer(std::function<void(const std::string&)> obs) {
    std::lock_guard<std::mutex> l(cb_mutex);
    // Handles start at 1 and only increase, so a stored 0 never names an observer.
    const int h = next_event_observer++;
    event_observers[h] = std::move(obs);
    return h;
}

void LidarZQ::Impl::remove_event_observer(int handle) {
    std::lock_guard<std::mutex> l(cb_mutex);
    // Erasing an unknown or already removed handle does nothing.
    event_observers.erase(handle);
}

std::shared_ptr<zq::Transport> LidarZQ::Impl::live() const {
    std::lock_guard<std::mutex> l(link_mutex);
    // A copy of the shared pointer is returned, so the transport stays alive for the caller even
    // if disconnect() swaps it out at the same moment.
    return link;
}

std::optional<zq::Transport::Reply> LidarZQ::Impl::command(MsgType type, const std::vector<uint8_t>& body,
                                                           int timeout_ms) {
    auto t = live();
    // A link that exists but is no longer connected is treated like no link, so callers see the
    // same nullopt as for an unanswered request.
    if (!t || !t->connected()) return std::nullopt;
    // The request runs without link_mutex, so a long timeout never blocks disconnect().
    return t->request(type, body, timeout_ms);
}

std::optional<zq::Transport::Reply> LidarZQ::Impl::command(MsgType type, const std::string& body, int timeout_ms) {
    return command(type, std::vector<uint8_t>(body.begin(), body.end()), timeout_ms);
}

bool LidarZQ::Impl::command_ok(MsgType type, const std::string& body, int timeout_ms) {
    auto r = command(type, body, timeout_ms);
    // Only a refusal produces an ack text, built from the status text and the reply text; an
    // unanswered request just yields false.
    if (r && !r->ok())
        emit_ack("[ZQ] The device refused the request (" +
                 std::string(zq::wire::status_text(zq::wire::Status(r->status))) + "): " + r->text());
    return r && r->ok();
}

int LidarZQ::Impl::add_datagram_observer(zq::DatagramObserver obs) {
    auto t = live();
    return t ? t->add_datagram_observer(std::move(obs)) : 0;
}

void LidarZQ::Impl::remove_datagram_observer(int handle) {
    if (auto t = live()) t->remove_datagram_observer(handle);
}

// ---- LidarZQ -----------------------------------------------------------------------

LidarZQ::LidarZQ() : d(new Impl) {}

LidarZQ::~LidarZQ() {
    // Delivery stops first, so no scene callback runs during teardown; the feature shutdowns come
    // before the link closes, and the features are destroyed only after disconnect().
    stop();
    for (auto* f : {&d->recorder, &d->playback, &d->discovery, &d->firmware})
        if (*f) (*f)->shutdown();
    disconnect();
    for (auto* f : {&d->recorder, &d->playback, &d->discovery, &d->firmware}) f->reset();
}

std::string LidarZQ::api_info() { return zq::library_info(); }

void LidarZQ::register_ack_callback(ack_callback_t cb, void* user) { d->set_ack_callback(cb, user); }

void LidarZQ::register_scene_callback(scene_callback_t cb, void* user) { d->set_scene_callback(cb, user); }

void LidarZQ::register_link_lost_callback(link_callback_t cb, void* user) { d->set_link_lost_callback(cb, user); }

bool LidarZQ::connect(IP_ADDRESS_T device, IP_ADDRESS_T host) {
    // A second connect drops the previous link, and that link's counts move to last_stats.
    disconnect();  // one link per object
    Impl* impl = d.get();
    // The sinks capture the Impl pointer rather than this object, and d outlives every link
    // because the destructor disconnects before d is released.
    auto t = std::make_shared<zq::Transport>([impl](scene_t& s) { impl->emit_scene(s); },
                                             [impl](const std::string& text) { impl->emit_ack(text); });
    t->set_lost_sink([impl](const std::string& reason) { impl->emit_link_lost(reason); });
    std::string error;
    // On failure the new transport is never published; the old one is already gone, so live()
    // returns null.
    if (!t->open(device.ip, device.port, host.ip, host.port, &error)) {
        d->emit_ack("[ZQ] Connect failed: " + error);
        return false;
    }
    {
        std::lock_guard<std::mutex> l(d->link_mutex);
        d->link = t;
    }
    const auto& info = t->device_info();
    const auto ep = t->frame_endpoint();
    // The serial number falls back to "?" when device_info has no serial_number string; contains()
    // is checked first, so operator[] reads only a present key.
    std::string sn = info.contains("serial_number") && info["serial_number"].is_string()
                         ? info["serial_number"].get<std::string>()
                         : std::string("?");
    d->emit_ack("[ZQ] Connected to " + device.ip + ":" + std::to_string(device.port) + " (serial number " + sn +
                "), frames to " + ep.address().to_string() + ":" + std::to_string(ep.port()));
    return true;
}

bool LidarZQ::run() {
    auto t = d->live();
    if (!t || !t->connected()) return false;
    t->set_delivery(true);  // before the device starts, so the first frame counts
    // If Run is refused or unanswered, delivery is switched off again, so no frames reach the
    // scene callback while the device is idle.
    if (!d->command_ok(MsgType::Run)) {
        t->set_delivery(false);
        return false;
    }
    return true;
}

void LidarZQ::stop() {
    auto t = d->live();
    if (!t) return;
    t->set_delivery(false);  // from here on no scene callback runs
    // Stop is sent only to a connected link, and its reply is ignored.
    if (t->connected()) d->command(MsgType::Stop);
}

void LidarZQ::disconnect() {
    std::shared_ptr<zq::Transport> t;
    {
        std::lock_guard<std::mutex> l(d->link_mutex);
        // The swap leaves d->link null under the lock, so other threads see no link at once;
        // close() then runs outside link_mutex.
        t.swap(d->link);
    }
    if (!t) return;
    t->close();
    // The closed link's counts are kept so that frames_received() and frames_dropped() still
    // report after disconnecting.
    d->last_stats = t->stats();
}

bool LidarZQ::send_json(nlohmann::json& config) {
    // Only a JSON object is sent; arrays and scalars are rejected before any traffic.
    if (!config.is_object()) return false;
    std::string body;
    try {
        body = config.dump();
    } catch (const nlohmann::json::exception&) {
        return false;  // e.g. a text that is not UTF-8
    }
    return d->command_ok(MsgType::SetConfig, body);
}

bool LidarZQ::json_write_to_memory() { return d->command_ok(MsgType::WriteMemory); }

bool LidarZQ::json_read_from_memory(nlohmann::json& stored) {
    auto r = d->command(MsgType::ReadMemory);
    if (!r || !r->ok()) return false;
    // With exceptions disabled, bad JSON gives a discarded value, and stored is left untouched.
    auto j = nlohmann::json::parse(r->body.begin(), r->body.end(), nullptr, false);
    if (j.is_discarded()) return false;
    stored = std::move(j);
    return true;
}

namespace {
// For example, reg("packet_depth_en", true) yields {"PL_Reg":{"packet_depth_en":1}}, because the
// bool converts to the int 1.
std::string reg(const char* key, int value) { return nlohmann::json{{"PL_Reg", {{key, value}}}}.dump(); }
}  // namespace

bool LidarZQ::ambient_enable(bool on) { return d->command_ok(MsgType::SetConfig, reg("packet_ambient_en", on)); }
bool LidarZQ::depth_enable(bool on) { return d->command_ok(MsgType::SetConfig, reg("packet_depth_en", on)); }
bool LidarZQ::intensity_enable(bool on) {
    return d->command_ok(MsgType::SetConfig, reg("packet_intensity_en", on));
}
bool LidarZQ::multi_echo_enable(bool on) {
    return d->command_ok(MsgType::SetConfig, reg("packet_multi_echo_en", on));
}
bool LidarZQ::depth_completion(bool on) { return d->command_ok(MsgType::SetConfig, reg("depth_complt_en", on)); }
// fps10(true) writes frame_interval 10, and fps10(false) writes 20.
bool LidarZQ::fps10(bool on) { return d->command_ok(MsgType::SetConfig, reg("frame_interval", on ? 10 : 20)); }
bool LidarZQ::capture() { return d->command_ok(MsgType::Capture); }

namespace {
LidarZQ::stream_stats_t to_stream_stats(const zq::LinkStats& l) {
    LidarZQ::stream_stats_t s;
    // The assembler's counters map one to one; frames_overrun comes from the link itself.
    s.frames_complete = l.assembler.frames_completed;
    s.frames_partial = l.assembler.frames_partial;
    s.frames_lost = l.assembler.frames_dropped;
    s.packets_expected = l.assembler.packets_expected;
    s.packets_received = l.assembler.packets_received;
    s.packets_late = l.assembler.packets_late;
    s.packets_duplicate = l.assembler.packets_duplicate;
    s.packets_invalid = l.assembler.packets_invalid;
    s.frames_overrun = l.frames_overrun;
    return s;
}
}  // namespace

bool LidarZQ::stream_stats(stream_stats_t& stats) const {
    // A live link takes precedence, so an open data file's counts show only when there is no link;
    // file_stats() returns false when no file is open either.
    if (auto t = d->live()) {
        stats = to_stream_stats(t->stats());
        return true;
    }
    return d->file_stats(stats);
}

uint64_t LidarZQ::frames_received() const {
    auto t = d->live();
    const zq::LinkStats s = t ? t->stats() : d->last_stats;
    // Received counts complete and partial frames: 95 completed and 5 partial give 100, and
    // dropped frames are not included.
    return s.assembler.frames_completed + s.assembler.frames_partial;
}

uint64_t LidarZQ::frames_dropped() const {
    auto t = d->live();
    return t ? t->stats().assembler.frames_dropped : d->last_stats.assembler.frames_dropped;
}

bool LidarZQ::device_status(nlohmann::json& status) {
    auto r = d->command(MsgType::GetStatus);
    if (!r || !r->ok()) return false;
    auto j = nlohmann::json::parse(r->body.begin(), r->body.end(), nullptr, false);
    // Unlike json_read_from_memory(), the reply must parse to an object; a discarded parse or any
    // other JSON type returns false.
    if (!j.is_object()) return false;
    status = std::move(j);
    return true;
}

}  // namespace NAVRIX
