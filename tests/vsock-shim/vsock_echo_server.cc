// A program that believes it serves vsock: it starts a ServerManager on port
// 9999 of any context id, shows that a second start on that address fails
// while the first listener keeps working, accepts one connection and answers
// every message with its bytes reversed (through the TLS callbacks) until an
// empty message ends the stream. Run with the vsock stand-in preloaded.
#include <algorithm>
#include <vector>

#include "halvo/server.h"
#include "pellis/log.h"
#include "tee/console.h"

namespace {

// Info and warn records to standard output, one line each.
class StdoutSink final : public pellis::log::Sink {
 public:
  bool enabled(pellis::log::Level level, std::string_view) const override {
    return level >= pellis::log::Level::Info;
  }
  void write(pellis::log::Level level, std::string_view target, std::string_view message) override {
    tee_base::println("{} {}: {}", pellis::log::name(level), target, message);
  }
};

}  // namespace

int main() {
  tee_base::init_process();
  StdoutSink sink;
  pellis::log::set_sink(&sink);

  halvo::ServerManager manager(halvo::server::ANY_CID, 9999, 512, false);
  if (auto started = manager.start(); !started) {
    tee_base::println("start failed: {}", started.error().to_string());
    return 1;
  }
  if (auto again = manager.start(); !again) tee_base::println("restart failed: {}", again.error().to_string());
  halvo::ServerManager second(halvo::server::ANY_CID, 9999, 512, false);
  if (auto other = second.start(); !other) tee_base::println("second manager failed: {}", other.error().to_string());
  tee_base::println("ready");

  auto accepted = manager.accept();
  if (!accepted) {
    tee_base::println("accept failed: {}", accepted.error().to_string());
    return 1;
  }
  halvo::HalvoServer server = std::move(accepted).value();
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    int n = halvo::call_recv(&server, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      tee_base::println("receive failed: {}", n);
      return 1;
    }
    std::reverse(buffer.begin(), buffer.begin() + n);
    if (halvo::call_send(&server, buffer.data(), static_cast<std::size_t>(n)) != n) {
      tee_base::println("send failed");
      return 1;
    }
  }
  tee_base::println("end of stream");
  pellis::log::set_sink(nullptr);
  return 0;
}
