// Throughput of one message sent and received over a socketpair with the
// packet size gantrel uses (512 bytes, no acknowledgements).
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include "pellis/transport.h"

namespace {

void BM_SendRecvMessage(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  // 496 is the payload per packet; with the 16-byte header it makes the 512 bytes on the wire.
  // Each stream owns its end of the pair.
  pellis::Pellis sender(std::make_unique<pellis::io::FdStream>(tee_base::UniqueFd(fds[0])), 496, false);
  pellis::Pellis receiver(std::make_unique<pellis::io::FdStream>(tee_base::UniqueFd(fds[1])), 496, false);
  std::vector<std::uint8_t> message(static_cast<std::size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    // One thread sends the whole message before receiving, so the socket buffer must hold all its
    // packets or the send blocks for good.
    if (!sender.send_message(message)) state.SkipWithError("send");
    auto got = receiver.recv_message();
    if (!got) state.SkipWithError("recv");
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// The sizes cover a partly filled packet, exactly one full packet and several; 4096 bytes take
// nine.
BENCHMARK(BM_SendRecvMessage)->Arg(16)->Arg(496)->Arg(4096)->Arg(16384)->Arg(65536);

// Checksums one full packet payload per iteration.
void BM_Crc32(benchmark::State& state) {
  std::vector<std::uint8_t> payload(496, 0xA5);
  for (auto _ : state) benchmark::DoNotOptimize(pellis::protocol::crc32(payload));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 496);
}
BENCHMARK(BM_Crc32);

}  // namespace

BENCHMARK_MAIN();
