// Cost of the overlay's work on the GUI thread: one listening tick (25 a second while recording)
// and the drain of a burst of posts, with a view that draws nothing, so the figure is the
// overlay's own share of the 40 ms.
#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <vector>

#include "kalvoora/overlay.h"
#include "manual_loop.h"

namespace {

using namespace kalvoora::overlay;

using kalvoora::bench::ManualLoop;

struct Rig {
    Rig() {
        auto manual = std::make_unique<ManualLoop>();
        loop = manual.get();
        overlay = std::make_unique<Overlay>(
            Overlay::Parts{[this] { return level += 0.01; }, [this] { return elapsed += 0.04; },
                           std::move(manual), make_headless_view(), [this] { return now; }});
    }
    double level = 0.0, elapsed = 0.0, now = 0.0;
    ManualLoop* loop;
    std::unique_ptr<Overlay> overlay;
};

void BM_ListeningTick(benchmark::State& state) {
    Rig rig;
    rig.overlay->post("listening");
    rig.loop->fire();
    for (auto _ : state) {
        rig.now += TICK_SECONDS;
        rig.loop->fire();
    }
    benchmark::DoNotOptimize(rig.overlay->levels());
}
BENCHMARK(BM_ListeningTick);

void BM_DrainBurst(benchmark::State& state) {
    Rig rig;
    const auto burst = state.range(0);
    for (auto _ : state) {
        for (int64_t i = 0; i < burst; ++i) {
            rig.overlay->post(i % 2 ? "processing" : "done", "Đang viết…");
            rig.overlay->call([] {});
        }
        rig.loop->fire();
    }
    state.SetItemsProcessed(state.iterations() * burst * 2);
}
BENCHMARK(BM_DrainBurst)->Arg(1)->Arg(100);

}  // namespace
