// The runtime's unbounded channel against Asio's own concurrent_channel, side
// by side, on a two-thread runtime:
// - relay: two tasks on different strands pass a number back and forth, so
//   every message is a cross-thread wake-up of a parked receiver;
// - burst: one task sends a batch, another drains it, mostly without waiting.
// Asio's channel is the reference: it has no sender counting, no cancellation
// safety for a received value and no receiver-side close, which ours adds.
// Prints the time per message and ours / Asio for each pattern.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using tarnwick::runtime::Receiver;
using tarnwick::runtime::Runtime;
using tarnwick::runtime::Sender;
using tarnwick::runtime::TaskGroup;
using tarnwick::runtime::unbounded_channel;
using AsioChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;

// Counts round trips: each number crosses two channels, one out and one back, yet the rates and
// ns_per_message count it once.
constexpr int kRelayMessages = 20'000;
constexpr int kBurstMessages = 200'000;

// Owns both channel ends in its coroutine frame. The loop has no count: it ends when recv() comes
// back empty, after relay_ours has returned and its to_echo sender is gone.
awaitable<void> echo_ours(Receiver<int> in, Sender<int> out) {
  while (auto value = co_await in.recv()) out.send(*value);
}

awaitable<void> relay_ours(TaskGroup& group) {
  auto [to_echo, echo_in] = unbounded_channel<int>();
  auto [echo_out, back] = unbounded_channel<int>();
  group.spawn(echo_ours(std::move(echo_in), std::move(echo_out)));
  for (int i = 0; i < kRelayMessages; ++i) {
    to_echo.send(i);
    benchmark::DoNotOptimize(co_await back.recv());
  }
}

// Borrows the channels and never sees them close, so it must run exactly as many rounds as
// relay_asio.
awaitable<void> echo_asio(AsioChannel& in, AsioChannel& out) {
  for (int i = 0; i < kRelayMessages; ++i) {
    int value = co_await in.async_receive(asio::use_awaitable);
    co_await out.async_send({}, value, asio::use_awaitable);
  }
}

awaitable<void> relay_asio(TaskGroup& group, Runtime& runtime) {
  // One slot per direction is enough, since the next number is sent only after the previous one
  // has come back.
  AsioChannel to_echo(runtime.executor(), 1);
  AsioChannel back(runtime.executor(), 1);
  auto echo = group.spawn(echo_asio(to_echo, back));
  for (int i = 0; i < kRelayMessages; ++i) {
    co_await to_echo.async_send({}, i, asio::use_awaitable);
    benchmark::DoNotOptimize(co_await back.async_receive(asio::use_awaitable));
  }
  // The channels live in this coroutine's frame and the echo task holds references to them, so it
  // must finish before they are destroyed.
  co_await echo.join();
}

awaitable<void> burst_ours(TaskGroup& group) {
  auto [tx, rx] = unbounded_channel<int>();
  // The sender is passed as a parameter, not captured: parameters move into the coroutine's frame,
  // while captures would die with the temporary lambda. Moving it also leaves the producer with
  // the only sender, so the drain loop below ends once the batch is sent.
  group.spawn([](Sender<int> tx) -> awaitable<void> {
    for (int i = 0; i < kBurstMessages; ++i) tx.send(i);
    co_return;
  }(std::move(tx)));
  while (auto value = co_await rx.recv()) benchmark::DoNotOptimize(*value);
}

awaitable<void> burst_asio(TaskGroup& group, Runtime& runtime) {
  // Room for the whole batch, so that a send never waits for space, as with the unbounded channel.
  AsioChannel channel(runtime.executor(), kBurstMessages);
  auto producer = group.spawn([](AsioChannel& channel) -> awaitable<void> {
    for (int i = 0; i < kBurstMessages; ++i) co_await channel.async_send({}, i, asio::use_awaitable);
  }(channel));
  for (int i = 0; i < kBurstMessages; ++i) benchmark::DoNotOptimize(co_await channel.async_receive(asio::use_awaitable));
  co_await producer.join();
}

void BM_RelayOurs(benchmark::State& state) {
  // Built outside the timed loop, so starting the runtime is not measured; the group is declared
  // second and so is destroyed first.
  Runtime runtime(2);
  TaskGroup group(runtime.executor());
  for (auto _ : state) runtime.block_on(relay_ours(group));
  state.SetItemsProcessed(state.iterations() * kRelayMessages);
}

void BM_RelayAsio(benchmark::State& state) {
  Runtime runtime(2);
  TaskGroup group(runtime.executor());
  for (auto _ : state) runtime.block_on(relay_asio(group, runtime));
  state.SetItemsProcessed(state.iterations() * kRelayMessages);
}

void BM_BurstOurs(benchmark::State& state) {
  Runtime runtime(2);
  TaskGroup group(runtime.executor());
  for (auto _ : state) runtime.block_on(burst_ours(group));
  state.SetItemsProcessed(state.iterations() * kBurstMessages);
}

void BM_BurstAsio(benchmark::State& state) {
  Runtime runtime(2);
  TaskGroup group(runtime.executor());
  for (auto _ : state) runtime.block_on(burst_asio(group, runtime));
  state.SetItemsProcessed(state.iterations() * kBurstMessages);
}

// Wall time is used because the work runs across the runtime's threads, which the calling thread's
// CPU time would not cover.
BENCHMARK(BM_RelayOurs)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayAsio)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BurstOurs)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BurstAsio)->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps each benchmark's nanoseconds per message for the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.iterations == 0) continue;
      // The bare function name, without the suffix that UseRealTime adds to the printed name, so
      // the lookups in main match.
      const std::string& name = run.run_name.function_name;
      const double messages = name.find("Relay") != std::string::npos ? kRelayMessages : kBurstMessages;
      // The accumulated time is in seconds over all iterations: 2 s for 10 relay iterations gives
      // 2e9 / 10 / 20,000 = 10,000 ns per message.
      ns_per_message[name] =
          run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations) / messages;
    }
  }
  std::map<std::string, double> ns_per_message;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& ns = reporter.ns_per_message;
  for (const auto& [name, value] : ns) std::printf("%-14s %8.0f ns/message\n", name.c_str(), value);
  // A benchmark filter can leave out either side; without this check, operator[] would insert a
  // zero and the ratio would be meaningless.
  if (ns.count("BM_RelayOurs") && ns.count("BM_RelayAsio")) {
    std::printf("relay ours / asio: %.2fx (goal: at most 2)\n", ns["BM_RelayOurs"] / ns["BM_RelayAsio"]);
  }
  if (ns.count("BM_BurstOurs") && ns.count("BM_BurstAsio")) {
    std::printf("burst ours / asio: %.2fx (goal: at most 2)\n", ns["BM_BurstOurs"] / ns["BM_BurstAsio"]);
  }
  benchmark::Shutdown();
}
