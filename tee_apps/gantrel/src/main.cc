// gantrel: the manager daemon. It reads no arguments, environment or
// configuration; it runs the TA registration server and the vsock server on
// two threads and waits for both. Both servers run until they fail, so the
// process ends (with status 0) only when both have failed.
#include <memory>
#include <string_view>
#include <utility>

#include "gantrel/connections.h"
#include "gantrel/constants.h"
#include "gantrel/registry.h"
#include "gantrel/ta_server.h"
#include "gantrel/threads.h"
#include "gantrel/vsock_server.h"
#include "tee/console.h"
#include "tee/fatal.h"

namespace {

// Runs a server until it fails and writes its error behind the server's prefix.
template <class Server>
void serve(std::string_view failure_prefix, Server server) {
  gantrel::ServerEnd end = server();
  tee_base::eprintln("{}{}", failure_prefix, end.to_string());
}

gantrel::ServerThread start_server_thread(std::function<void()> body) {
  auto thread = gantrel::ServerThread::start(std::move(body));
  if (!thread) tee_base::fatalf("failed to spawn thread: {}", thread.error().to_string());
  return std::move(thread).value();
}

}  // namespace

int main() {
  tee_base::init_process();
  // As many descriptors as the system lets this process have; the cap on CA
  // connections stays below them.
  const size_t cap = gantrel::connection_cap(gantrel::kMaxConnections, gantrel::raise_descriptor_limit());
  auto registry = std::make_shared<gantrel::TARegistry>();
  gantrel::ServerThread ta_server = start_server_thread(
      [registry] { serve("TA server failed: ", [&] { return gantrel::run_ta_server(registry); }); });
  gantrel::ServerThread vsock_server = start_server_thread([registry, cap] {
    serve("Vsock server failed: ", [&] { return gantrel::run_vsock_server(registry, cap); });
  });
  ta_server.join();
  vsock_server.join();
  return 0;
}
