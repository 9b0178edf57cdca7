// The TA registration server on "/tmp/server.sock": each TA writes one
// encoded TARequest carrying its UUID, which goes into the TARegistry.
#pragma once

#include <memory>

#include "gantrel/error.h"
#include "gantrel/registry.h"
#include "nolva_utee/unix_socket.h"

namespace gantrel {

// Runs on the TA server thread until binding fails. Each accepted connection
// is served by handle_ta_request on a detached thread; a failed accept or
// thread start writes a line and costs only that connection.
ServerEnd run_ta_server(std::shared_ptr<TARegistry> registry);

// Serves one registration connection: a single read of at most 1024 bytes,
// decoded as a TARequest whose UUID is recorded. A read of no bytes records
// nothing. Owns the connection and closes it on every path without writing.
Result<void> handle_ta_request(nolva_utee::UnixStream connection, TARegistry& registry);

}  // namespace gantrel
