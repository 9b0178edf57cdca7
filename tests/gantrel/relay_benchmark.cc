// Benchmark (not a test) of gantrel's relay through TLS: the real gantrel in
// a private mount namespace with the vsock stand-in, and the framework's
// echo TA. Full handshakes per second; relayed requests per second and their
// latency for 1, 8 and 64 concurrent CAs. Every relayed request includes
// gantrel's 1 ms pause, the floor to compare the latency with.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "harness.h"

namespace gantrel_test {
namespace {

// gantrel and the echo TA, started once for the whole run.
struct Environment {
  Environment() {
    gantrel = start_gantrel(dir);
    if (!wait_until_serving(*gantrel, dir)) std::abort();
    echo = start_echo_ta(dir);
    if (!gantrel->wait_for_line(Stream::Out, "Registered TA with UUID: " + std::string(kEchoTaUuid))) std::abort();
    while (!std::filesystem::exists(dir / (std::string(kEchoTaUuid) + ".sock"))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  TempDir dir;
  std::unique_ptr<Process> gantrel;
  std::unique_ptr<Process> echo;
};

Environment& environment() {
  static Environment* env = new Environment();  // lives until the process ends
  return *env;
}

std::unique_ptr<test_ca::Ca> connect_ca() {
  auto ca = test_ca::Ca::connect(vsock_path(environment().dir));
  if (!ca) std::abort();
  return std::move(ca).value();
}

void BM_FullHandshake(benchmark::State& state) {
  environment();
  for (auto _ : state) {
    auto ca = connect_ca();
    if (!ca->close_notify().ok()) state.SkipWithError("close-notify failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FullHandshake)->UseRealTime()->Unit(benchmark::kMillisecond);

// One CA with an open session on the echo TA; each iteration relays the
// invoke-command with `payload` there and back.
void relay_loop(benchmark::State& state, std::string_view payload) {
  environment();
  auto ca = connect_ca();
  auto opened = ca->call(nolva_utee::TeeRequest{nolva_utee::TeeRequest::OpenSession{std::string(kEchoTaUuid), 0, {}}});
  if (!opened) std::abort();
  uint32_t session = std::get<nolva_utee::TeeResponse::OpenSession>(opened->v).session_id;
  Bytes request = invoke(session, 0, payload);
  for (auto _ : state) {
    auto reply = ca->request(request);
    if (!reply) {
      state.SkipWithError("request failed");
      break;
    }
  }
  (void)ca->request(close_session(session));
  (void)ca->close_notify();
}

// Each thread is one CA; an iteration is one small request and its reply.
void BM_RelayedRequest(benchmark::State& state) {
  relay_loop(state, "benchmark payload");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RelayedRequest)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->Unit(benchmark::kMillisecond);

// Bulk: one CA sends a request of close to 1 MiB (gantrel's limit, less
// the record's own bytes) and reads the reversed reply of the same size;
// the records are SM4-GCM both ways.
void BM_BulkRelay(benchmark::State& state) {
  const std::string payload((size_t{1} << 20) - 256, 'b');
  relay_loop(state, payload);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * static_cast<int64_t>(payload.size()));
}
BENCHMARK(BM_BulkRelay)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace gantrel_test

BENCHMARK_MAIN();
