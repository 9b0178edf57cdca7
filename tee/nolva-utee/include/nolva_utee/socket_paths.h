// Where the TAs and the manager daemon meet: the daemon listens for
// registrations on kRegistrationSocketPath, and each TA listens for the
// daemon's relayed requests on ta_socket_path(its uuid). Both sides take the
// paths from here.
#pragma once

#include <string>
#include <string_view>

namespace nolva_utee {

inline constexpr std::string_view kRegistrationSocketPath = "/tmp/server.sock";

// "/tmp/{uuid}.sock"
inline std::string ta_socket_path(std::string_view uuid) {
  std::string path = "/tmp/";
  path.append(uuid).append(".sock");
  return path;
}

}  // namespace nolva_utee
