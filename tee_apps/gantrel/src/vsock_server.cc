#include "gantrel/vsock_server.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <utility>

#include "gantrel/constants.h"
#include "gantrel/protocol.h"
#include "gantrel/threads.h"
#include "halvo/server.h"
#include "tee/console.h"

namespace gantrel {
namespace {

// poll()'s time-out for the wait until the next handshake deadline: rounded
// up, so that the deadline has passed when poll returns; -1 (no time-out)
// when no handshake is under way.
int poll_timeout(std::optional<ConnectionTable::Clock::duration> wait) {
  if (!wait) return -1;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wait).count();
  return static_cast<int>(std::clamp<decltype(ms)>(ms, 1, 60'000));
}

}  // namespace

Result<void> handle_vsock_request(std::unique_ptr<halvo::HalvoServer> server,
                                  std::shared_ptr<TARegistry> registry,
                                  std::shared_ptr<const TlsServerConfig> config,
                                  ConnectionTable::Ticket ticket) {
  // The TLS session ends (close-notify, transport detached) before `server`
  // goes and closes the vsock connection, and before the ticket gives the
  // slot back.
  return serve_tls_connection(*config, {server.get(), halvo::call_send, halvo::call_recv}, *registry,
                              connect_ta_socket, [&ticket] { return ticket.handshake_done(); });
}

ServerEnd run_vsock_server(std::shared_ptr<TARegistry> registry, size_t connection_cap) {
  tee_base::println("Vsock server is running...");
  auto config = TlsServerConfig::create();
  if (!config) return std::move(config).error();
  halvo::ServerManager manager(halvo::server::ANY_CID, kVsockPort, kPacketSize, /*ack_enabled=*/false);
  if (auto started = manager.start(); !started) return GantrelError(std::move(started).error());
  // Accepts never block, so that the loop can keep the handshake deadlines
  // while it waits; the accepted sockets block as before.
  const int listener = manager.listener_fd();
  if (int flags = fcntl(listener, F_GETFL); flags < 0 || fcntl(listener, F_SETFL, flags | O_NONBLOCK) < 0) {
    return GantrelError(tee_base::IoError::last_os_error());
  }
  ConnectionTable connections(connection_cap, std::chrono::seconds(kHandshakeTimeoutSeconds));
  SpareDescriptor spare;
  for (;;) {
    pollfd ready{listener, POLLIN, 0};
    int polled = poll(&ready, 1, poll_timeout(connections.expire_overdue()));
    if (polled < 0 && errno != EINTR) {
      note_server_failure("Vsock server", "wait", tee_base::IoError::last_os_error());
      continue;
    }
    if (polled <= 0) continue;
    auto accepted = manager.accept();
    if (!accepted) {
      const auto& error = accepted.error();
      // Nothing to accept after all: the peer left before the accept.
      if (error.kind() == tee_base::IoErrorKind::WouldBlock || error.kind() == tee_base::IoErrorKind::Interrupted) {
        continue;
      }
      note_server_failure("Vsock server", "accept", error);
      // The connection it could not take is closed, so that the ones behind it are served.
      if (out_of_descriptors(error)) spare.spend_on([&] { (void)manager.accept(); });
      continue;
    }
    auto server = std::make_unique<halvo::HalvoServer>(std::move(accepted).value());
    auto ticket = connections.admit(server->handler().fd());
    if (!ticket) {
      // Closed unserved at once when `server` goes.
      tee_base::eprintln("Vsock server refused a connection: {} connections are open", connections.cap());
      continue;
    }
    auto spawned = spawn_detached(
        [server = std::make_shared<std::unique_ptr<halvo::HalvoServer>>(std::move(server)),
         ticket = std::make_shared<ConnectionTable::Ticket>(std::move(*ticket)), registry,
         config = *config]() mutable {
          auto handled = handle_vsock_request(std::move(*server), registry, config, std::move(*ticket));
          if (!handled) {
            tee_base::eprintln("Failed to handle vsock request: {}", handled.error().to_string());
          }
        });
    // The connection is closed unserved (the body went with its captures).
    if (!spawned) note_spawn_failure(spawned.error());
  }
}

}  // namespace gantrel
