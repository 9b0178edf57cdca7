/*
 * Accepts vsock connections and serves each over TLS on its own detached thread. The TLS
 * configuration is made before the listener starts, so a failure there opens no port. A failed
 * request is only printed, and the loop goes on. The loop ends with an Error when accepting fails,
 * or with a ServerAbort when a thread cannot be started.
 */
#include "gantrel/vsock_server.h"

#include <utility>

#include "gantrel/constants.h"
#include "gantrel/protocol.h"
#include "gantrel/threads.h"
#include "halvo/server.h"
#include "tee/console.h"

namespace gantrel {

// Holding the shared pointers by value keeps the registry and configuration alive for the whole
// session, even if the accept loop has returned.
Result<void> handle_vsock_request(std::unique_ptr<halvo::HalvoServer> server,
                                  std::shared_ptr<TARegistry> registry,
                                  std::shared_ptr<const TlsServerConfig> config) {
  // The TLS session ends (close-notify, transport detached) before `server`
  // goes and closes the vsock connection.
  return serve_tls_connection(*config, {server.get(), halvo::call_send, halvo::call_recv},
                              *registry, connect_ta_socket);
}

ServerEnd run_vsock_server(std::shared_ptr<TARegistry> registry) {
  tee_base::println("Vsock server is running...");
  auto config = TlsServerConfig::create();
  if (!config) return std::move(config).error();
  halvo::ServerManager manager(kVsockAnyCid, kVsockPort, kPacketSize, /*ack_enabled=*/false);
  if (auto started = manager.start(); !started) return Error(std::move(started).error());
  for (;;) {
    auto accepted = manager.accept();
    if (!accepted) return Error(std::move(accepted).error());  // the listener closes with the manager
    // std::function needs a copyable closure, so the move-only server pointer is wrapped in a
    // shared_ptr.
    auto spawned = spawn_detached(
        [server = std::make_shared<std::unique_ptr<halvo::HalvoServer>>(
             std::make_unique<halvo::HalvoServer>(std::move(accepted).value())),
         registry, config = *config]() mutable {
          // Moving the inner pointer out gives the handler the connection, which then ends with
          // the handler's call.
          auto handled = handle_vsock_request(std::move(*server), registry, config);
          if (!handled) {
            tee_base::eprintln("Failed to handle vsock request: {}", handled.error().to_string());
          }
        });
    if (!spawned) {
      auto cause = spawned.error().to_string();
      tee_base::eprintln("failed to spawn thread: {}", cause);
      return ServerAbort{std::move(cause)};
    }
  }
}

}  // namespace gantrel
