// The release handler's own time: from the key-up reaching the controller to the recording handed
// to its `process` thread (the moment that thread is asked for), for a held recording of 3 s and
// of 60 s. The microphone is a fake whose stop costs nothing, the overlay draws nothing: the
// figure is the program's share (the recorder's hand-over, the audio statistics and their log
// line, the state change and the posts). The recordings are quiet, so that each processing run
// ends at its audio check without a request.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "../tests/unit/app_fakes.h"
#include "kalvoora/app.h"
#include "kalvoora/base.h"
#include "manual_loop.h"

namespace {

using namespace kalvoora;
using Clock = std::chrono::steady_clock;

// Below the silence threshold: "too quiet", answered without the network.
audio::Samples quiet(double seconds) {
    audio::Samples samples(static_cast<std::size_t>(seconds * audio::SAMPLE_RATE));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::int16_t>(100 * std::sin(i * 0.07));
    }
    return samples;
}

struct Rig {
    Rig() {
        dir = std::filesystem::temp_directory_path() /
              ("vozari-bench-release-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir);
        base::write_file(dir / "config.json", R"({"first_success_done": true})");
        app::App::overlay_parts_for_tests = [this] {
            auto manual = std::make_unique<bench::ManualLoop>();
            loop = manual.get();
            overlay::Overlay::Parts parts;
            parts.loop = std::move(manual);
            parts.view = overlay::make_headless_view();
            return parts;
        };
        app::Services services;
        services.device = mic;
        services.make_key_source = [](const paths::Layout&, const std::string&) {
            return std::make_unique<testing::MemoryKey>("AIzaBenchmarkKey000000000000000000000");
        };
        // The hand-over ends where the `process` thread is asked for.
        services.start_thread = [this](std::string name, std::function<void()> body) {
            if (std::string_view(name) == std::string_view("process")) handed_over = Clock::now();
            return base::start_thread(std::move(name), std::move(body));
        };
        app = std::make_unique<app::App>(paths::Layout{dir, false}, std::nullopt, app::Desktop{},
                                         std::move(services));
        app::App::overlay_parts_for_tests = nullptr;
    }
    ~Rig() {
        app->wait_for_jobs(20);
        app.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    // What the other threads posted, applied as the GUI thread would.
    void drain() {
        for (int i = 0; i < 4; ++i) loop->fire();
    }

    std::filesystem::path dir;
    std::shared_ptr<testing::FakeMic> mic = std::make_shared<testing::FakeMic>();
    bench::ManualLoop* loop = nullptr;
    Clock::time_point handed_over;
    std::unique_ptr<app::App> app;
};

void BM_ReleaseToHandOver(benchmark::State& state) {
    Rig rig;
    const audio::Samples speech = quiet(static_cast<double>(state.range(0)));
    for (auto _ : state) {
        rig.app->on_hotkey();
        rig.mic->feed(speech);
        const Clock::time_point released = Clock::now();
        rig.app->on_hotkey_release(static_cast<double>(state.range(0)));
        const Clock::time_point handed_over = rig.handed_over;
        if (handed_over < released) {
            state.SkipWithError("the release did not hand the recording over");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(handed_over - released).count());
        if (!rig.app->wait_for_jobs(20)) {
            state.SkipWithError("the processing did not end");
            break;
        }
        rig.drain();
    }
}
BENCHMARK(BM_ReleaseToHandOver)
    ->Arg(3)
    ->Arg(60)
    ->ArgNames({"seconds"})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
