// zq-emulator: plays an RI-R lidar on the network for the viewer and the tests.
#include <sys/prctl.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>

#include <boost/asio.hpp>

#include "control_server.h"
#include "device_state.h"
#include "discovery_features.h"
#include "emu_log.h"
#include "emu_options.h"
#include "replay_sample.h"
#include "replay_source.h"
#include "scene_renderer.h"
#include "udp_streamer.h"
#include "zq_geometry.h"
#include "zq_model.h"
#include "zq_clock.h"

int main(int argc, char** argv) {
    emu::Options opt;
    std::string error;
    if (!emu::parse_options(argc, argv, opt, error)) {
        // A bad option prints the reason and the help text and exits with status 2. Runtime
        // failures below exit with 1.
        std::fprintf(stderr, "zq-emulator: %s\n\n%s", error.c_str(), emu::help_text().c_str());
        return 2;
    }
    if (opt.help) {
        std::fputs(emu::help_text().c_str(), stdout);
        return 0;
    }
    // Stop together with the program that started us (a test, the run
    // script): an emulator left behind would keep its ports and stream on.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);

    const float fov_h = zq::model::horizontal_fov_deg(opt.serial);
    // The vertical field is fixed. Only the horizontal field depends on the serial number.
    const float fov_v = 28.f;
    // A slight stagger of odd rows, as the emitter array has: the library
    // must take directions from the table, not assume a regular grid.
    const float stagger = 0.1f * fov_h / float(opt.cols);
    // The stagger is a tenth of a column pitch. For example, a 120-degree field over 192 columns
    // gives 0.1*120/192 = 0.0625 degrees.
    const auto cal = zq::make_uniform_calibration(uint16_t(opt.rows), uint16_t(opt.cols), fov_h, fov_v, stagger);
    // One wall-clock epoch is taken here and shared by the renderer, for its scene time.
    const uint64_t epoch = zq::wall_clock_ns();

    // Sample mode writes its files with the table built above and exits before any socket is
    // opened.
    if (!opt.write_sample.empty()) {
        emu::SampleSpec spec;
        spec.frames = opt.sample_frames;
        spec.noise_mm = opt.noise_mm;
        spec.seed = opt.seed;
        if (!emu::write_sample(opt.write_sample, cal, spec, error)) {
            emu::log(error);
            return 1;
        }
        return 0;
    }
    std::unique_ptr<emu::ReplaySource> replay;
    if (!opt.replay.empty()) {
        replay = emu::ReplaySource::open(opt.replay, error);
        if (!replay) {
            emu::log("cannot replay " + error);
            return 1;
        }
        // A replay takes over frame rate and grid size from the recording. The table `cal` built
        // above is used only by the renderer, because the replay serves its own table.
        opt.fps = replay->recorded_fps();
        opt.rows = replay->calibration().rows;
        opt.cols = replay->calibration().cols;
        emu::log("replaying " + opt.replay + ": " + std::to_string(replay->frames()) + " frames");
    }

    emu::DeviceState state(opt.serial, opt.fps, opt.state_dir);
    // The renderer is built even when replaying, so `source` can refer to either one without a
    // heap allocation.
    emu::RenderedSource rendered(cal, opt.noise_mm, opt.seed, epoch);
    emu::FrameSource& source = replay ? static_cast<emu::FrameSource&>(*replay) : rendered;
    emu::Faults faults{opt.loss_percent, opt.reorder_percent, opt.duplicate_percent, opt.seed};
    // The same seed drives both the datagram faults and the renderer's noise, so a run can be
    // repeated.
    emu::UdpStreamer streamer(source, state, faults);
    if (!streamer.open(opt.ip, opt.data_port, error)) {
        emu::log(error);
        return 1;
    }

    boost::asio::io_context io;
    // The server gets the same device state, streamer and source, so client commands act on what
    // is being streamed.
    emu::ControlServer server(io, state, streamer, source);
    if (!server.listen(opt.ip, opt.port, error)) {
        emu::log(error);
        return 1;
    }
    emu::DeviceFeatures features(io, state, server, streamer, opt, "emulator " ZQ_LIB_VERSION);
    if (!features.start(error)) {
        emu::log(error);
        return 1;
    }
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    // Closing the server and stopping the loop makes io.run() below return, after which the
    // streamer is stopped.
    signals.async_wait([&](const boost::system::error_code& ec, int sig) {
        if (ec) return;
        emu::log(std::string("signal ") + (sig == SIGINT ? "SIGINT" : "SIGTERM") + ": stopping");
        server.close();
        io.stop();
    });

    const auto ep = server.local_endpoint();
    // The frame rate shown is read from the device state, where stored settings can replace the
    // option value.
    emu::log("RI-R emulator, serial number " + opt.serial + ", " + std::to_string(opt.rows) + " x " +
             std::to_string(opt.cols) + ", field of view " + std::to_string(int(fov_h)) + " x " +
             std::to_string(int(fov_v)) + " degrees, " + std::to_string(state.registers().frame_interval) +
             " frames/s; frames from UDP port " + std::to_string(streamer.local_port()) +
             (opt.loss_percent + opt.reorder_percent + opt.duplicate_percent > 0
                  ? "; injected loss " + std::to_string(opt.loss_percent) + "%, reorder " +
                        std::to_string(opt.reorder_percent) + "%, duplicates " + std::to_string(opt.duplicate_percent) + "%"
                  : std::string()));
    // The address printed is the one actually bound, so with port 0 the caller learns the port
    // chosen. The flush makes sure a parent reading a pipe sees it at once.
    std::printf("zq-emulator listening on %s:%u\n", ep.address().to_string().c_str(), unsigned(ep.port()));
    std::fflush(stdout);

    io.run();
    streamer.stop();
    emu::log("stopped");
    return 0;
}
