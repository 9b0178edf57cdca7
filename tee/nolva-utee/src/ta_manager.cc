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

tee_base::IoResult<UnixListener> listen_for_requests(const std::string& path) {
  // A file left by an earlier run; if it cannot go, the bind reports why.
  (void)::unlink(path.c_str());
  return UnixListener::bind_owner_only(path);
}

void session_thread_failed(uint32_t session_id, const std::system_error& error) {
  tee_base::eprintln("Session {} refused: failed to spawn thread: {}", session_id,
                     tee_base::IoError::from_errno(error.code().value()).to_string());
}

void session_cap_reached(size_t open_sessions) {
  tee_base::eprintln("Session refused: {} sessions are open, the most this TA holds", open_sessions);
}

}  // namespace nolva_utee::detail
