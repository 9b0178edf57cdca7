#include "gantrel/ta_server.h"

#include <unistd.h>

#include <array>
#include <string>
#include <utility>

#include "gantrel/constants.h"
#include "gantrel/threads.h"
#include "nolva_utee/wire.h"
#include "tee/console.h"

namespace gantrel {

Result<void> handle_ta_request(Fd connection, TARegistry& registry) {
  tee::println("New TA connection established");
  std::array<uint8_t, kRegistrationReadSize> buffer{};
  TEE_TRY_ASSIGN(size_t n, read_once(connection, buffer));
  if (n == 0) return {};
  TEE_TRY_ASSIGN(auto request, nolva_utee::TARequest::decode(std::span(buffer).first(n)));
  std::string uuid = request.uuid;
  registry.insert(uuid);
  tee::println("Registered TA with UUID: {}", uuid);
  return {};
}

ServerEnd run_ta_server(std::shared_ptr<TARegistry> registry) {
  tee::println("TA server is running...");
  const std::string path(kRegistrationSocketPath);
  unlink(path.c_str());  // a stale socket file from an earlier run; errors do not matter
  // Owner only: only processes of the daemon's own user can register a TA.
  auto listener = unix_listen(path, 0600);
  if (!listener) return Error(std::move(listener).error());
  tee::println("Listening on {}", path);
  for (;;) {
    auto connection = unix_accept(*listener);
    if (!connection) return Error(std::move(connection).error());
    auto spawned = spawn_detached(
        [connection = std::make_shared<Fd>(std::move(connection).value()), registry]() mutable {
          auto handled = handle_ta_request(std::move(*connection), *registry);
          if (!handled) tee::eprintln("Failed to handle TA request: {}", handled.error().to_string());
        });
    if (!spawned) {
      auto cause = spawned.error().to_string();
      tee::eprintln("failed to spawn thread: {}", cause);
      return ServerAbort{std::move(cause)};
    }
  }
}

}  // namespace gantrel
