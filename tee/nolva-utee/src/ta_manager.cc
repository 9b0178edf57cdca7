#include "nolva_utee/ta_manager.h"

#include <unistd.h>

#include <fmt/format.h>

namespace nolva_utee::detail {

tee_base::IoResult<UnixStream> register_uuid(std::string_view uuid) {
  TEE_TRY_ASSIGN(UnixStream connection, UnixStream::connect(kRegistrationSocketPath));
  // The bare record, without a frame or length prefix.
  const auto record = TARequest{TARequest::Register{std::string(uuid)}}.encode();
  TEE_TRY(connection.write_all(record));
  return connection;
}

std::string request_socket_path(std::string_view uuid) { return fmt::format("/tmp/{}.sock", uuid); }

tee_base::IoResult<UnixListener> listen_for_requests(const std::string& path) {
  // A file left by an earlier run; if it cannot go, the bind reports why.
  (void)::unlink(path.c_str());
  return UnixListener::bind_owner_only(path);
}

void thread_spawn_failed(const std::system_error& error) {
  tee_base::fatalf("failed to spawn thread: {}", tee_base::IoError::from_errno(error.code().value()).to_string());
}

}  // namespace nolva_utee::detail
