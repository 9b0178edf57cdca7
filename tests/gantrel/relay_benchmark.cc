// Benchmark (not a test) of gantrel's relay through TLS: the real gantrel in
// a private mount namespace with the vsock stand-in, and the framework's
// echo TA. Full handshakes per second; relayed requests per second and their
// latency for 1, 8 and 64 concurrent CAs. Every relayed request includes
// gantrel's 1 ms pause, the floor to compare the latency with.
#include <benchmark/benchmark.h>

#include <signal.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "harness.h"

namespace gantrel_test {
namespace {

// The children of this run (gantrel and the echo TA), by process id, so that
// a fatal signal, a failed step or an interrupt ends them too: they are not
// children of a shell, and nothing else would stop them.
std::array<std::atomic<pid_t>, 2> children{};

void end_children() {
  for (auto& child : children) {
    const pid_t pid = child.exchange(0);
    if (pid > 0) ::kill(pid, SIGKILL);
  }
}

// Async-signal-safe: kill(2), then the signal's own action.
void on_fatal_signal(int signal) {
  end_children();
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void end_children_on_fatal_signals() {
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    ::signal(signal, on_fatal_signal);
  }
}

// A step that must work for the run to mean anything; the SIGABRT handler
// ends the children.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "gantrel_relay_benchmark: %s\n", what);
  std::abort();
}

// gantrel and the echo TA, started once for the whole run by the first
// benchmark that needs them, and ended by main after the last one.
struct Environment {
  Environment() {
    gantrel = start_gantrel(dir);
    children[0] = gantrel->pid();
    if (!wait_until_serving(*gantrel, dir)) fail("gantrel did not start serving");
    echo = start_echo_ta(dir);
    children[1] = echo->pid();
    if (!gantrel->wait_for_line(Stream::Out, "Registered TA with UUID: " + std::string(kEchoTaUuid))) {
      fail("the echo TA did not register");
    }
    for (int i = 0; !std::filesystem::exists(dir / (std::string(kEchoTaUuid) + ".sock")); ++i) {
      if (i == 4000) fail("the echo TA did not listen");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~Environment() {
    // Each Process ends its child as it goes; the ids are then stale.
    echo.reset();
    gantrel.reset();
    children[0] = 0;
    children[1] = 0;
  }
  ta_test::ScratchDir dir;
  std::unique_ptr<Process> gantrel;
  std::unique_ptr<Process> echo;
};

std::mutex environment_lock;
std::unique_ptr<Environment> the_environment;

Environment& environment() {
  std::lock_guard guard(environment_lock);
  if (!the_environment) the_environment = std::make_unique<Environment>();
  return *the_environment;
}

std::unique_ptr<test_ca::Ca> connect_ca() {
  auto ca = test_ca::Ca::connect(vsock_path(environment().dir));
  if (!ca) fail("a CA could not connect");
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
  if (!opened) fail("opening a session on the echo TA failed");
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

int main(int argc, char** argv) {
  gantrel_test::end_children_on_fatal_signals();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gantrel_test::the_environment.reset();
  return 0;
}
