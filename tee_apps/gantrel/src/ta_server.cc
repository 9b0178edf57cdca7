#include "gantrel/ta_server.h"

#include <unistd.h>

#include <array>
#include <string>
#include <utility>

#include "gantrel/constants.h"
#include "gantrel/threads.h"
#include "nolva_utee/socket_paths.h"
#include "nolva_utee/wire.h"
#include "tee/console.h"

namespace gantrel {

Result<void> handle_ta_request(nolva_utee::UnixStream connection, TARegistry& registry) {
  tee_base::println("New TA connection established");
  std::array<uint8_t, kRegistrationReadSize> buffer{};
  // One read, not repeated: what it returns is all that is examined.
  ssize_t n = read(connection.fd(), buffer.data(), buffer.size());
  if (n < 0) return tee_base::err(tee_base::IoError::last_os_error());
  if (n == 0) return {};
  TEE_TRY_ASSIGN(auto request,
                 nolva_utee::TARequest::decode(std::span(buffer).first(static_cast<size_t>(n))));
  std::string uuid = std::get<nolva_utee::TARequest::Register>(request.v).uuid;
  registry.insert(uuid);
  tee_base::println("Registered TA with UUID: {}", uuid);
  return {};
}

ServerEnd run_ta_server(std::shared_ptr<TARegistry> registry) {
  tee_base::println("TA server is running...");
  const std::string path(nolva_utee::kRegistrationSocketPath);
  unlink(path.c_str());  // a stale socket file from an earlier run; errors do not matter
  // Owner only: only processes of the daemon's own user can register a TA.
  auto listener = nolva_utee::UnixListener::bind_owner_only(path);
  if (!listener) return GantrelError(std::move(listener).error());
  tee_base::println("Listening on {}", path);
  SpareDescriptor spare;
  for (;;) {
    auto connection = listener->accept();
    if (!connection) {
      note_server_failure("TA server", "accept", connection.error());
      // The connection it could not take is closed, so that the ones behind it are served.
      if (out_of_descriptors(connection.error())) spare.spend_on([&] { (void)listener->accept(); });
      continue;
    }
    auto spawned = spawn_detached(
        [connection = std::make_shared<nolva_utee::UnixStream>(std::move(connection).value()), registry]() mutable {
          auto handled = handle_ta_request(std::move(*connection), *registry);
          if (!handled) tee_base::eprintln("Failed to handle TA request: {}", handled.error().to_string());
        });
    // The connection is closed unserved (the body went with its captures).
    if (!spawned) note_spawn_failure(spawned.error());
  }
}

}  // namespace gantrel
