// One Broadcast to 100 listeners that keep up.
#include <benchmark/benchmark.h>

#include "pkg/broadcast/broadcast.h"

namespace klev::broadcast {
namespace {

// The 100 channels are never closed during the run, so each iteration measures one build plus 100
// sends.
void BM_Broadcast100(benchmark::State& state) {
  Broadcaster b(slog::Logger(), base::Background());
  std::vector<std::shared_ptr<EventChannel>> chs;
  for (int i = 0; i < 100; ++i) chs.push_back(b.Listen(base::Background()));
  auto event = std::make_shared<corvane::Event>();
  event->set_kind(corvane::Event::AGENT_STATUS_CHANGED);
  int64_t builds = 0;
  for (auto _ : state) {
    b.Broadcast([&]() -> base::Result<EventPtr> {
      ++builds;
      return EventPtr(event);
    });
    // Taking the event back out keeps each queue at one entry at most. Left undrained, the queues
    // would be full after 8 iterations and the loop would time drops and their warnings.
    for (auto& ch : chs) benchmark::DoNotOptimize(ch->TryReceive());
  }
  if (builds != state.iterations()) state.SkipWithError("builder not called once per broadcast");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Broadcast100);

}  // namespace
}  // namespace klev::broadcast

BENCHMARK_MAIN();
