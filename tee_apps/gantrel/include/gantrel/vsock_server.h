// The vsock server: TLS with the pre-shared key over pellis on vsock port
// 9999, one detached thread per CA connection.
#pragma once

#include <memory>

#include "gantrel/connections.h"
#include "gantrel/error.h"
#include "gantrel/registry.h"
#include "gantrel/tls.h"
#include "halvo/server/server_sync.h"

namespace gantrel {

// Runs on the vsock server thread: prepares the random generator, the key and
// the TLS configuration, then listens on vsock port 9999 (any CID) and serves
// each accepted connection with handle_vsock_request on a detached thread.
// At most `connection_cap` connections are served at once (more are closed
// as soon as they are accepted), and a connection whose TLS handshake has not
// ended within kHandshakeTimeoutSeconds is shut down. A failed accept or
// thread start writes a line and costs only that connection. Returns only
// when the set-up fails.
ServerEnd run_vsock_server(std::shared_ptr<TARegistry> registry, size_t connection_cap);

// Serves one CA connection to its end (see relay_requests) and closes it.
// Success when the CA ended it at a request header. The ticket is the
// connection's slot, given back when it ends.
Result<void> handle_vsock_request(std::unique_ptr<halvo::HalvoServer> server,
                                  std::shared_ptr<TARegistry> registry,
                                  std::shared_ptr<const TlsServerConfig> config,
                                  ConnectionTable::Ticket ticket);

}  // namespace gantrel
