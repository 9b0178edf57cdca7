// ServerManager: listens on a vsock address and turns every accepted
// connection into a ready HalvoServer. Used by one thread, the one that
// accepts. There is no stop: the listener closes when the manager ends.
//
//   halvo::ServerManager manager(halvo::server::ANY_CID, 9999, 512, false);
//   TEE_TRY(manager.start());
//   for (;;) {
//     TEE_TRY_ASSIGN(halvo::HalvoServer server, manager.accept());
//     ...  // hand the server to the connection's thread and TLS context
//   }
#pragma once

#include <cstdint>

#include "halvo/server/server_sync.h"
#include "tee/io_error.h"
#include "tee/unique_fd.h"

namespace halvo::server {

// The context id that stands for every context id of this machine.
inline constexpr std::uint32_t ANY_CID = 0xFFFFFFFF;

class ServerManager {
 public:
  // Not running and without a listener until start. packet_size: bytes per
  // packet on the wire, header included (17 to 65551), for every connection;
  // ack_enabled: acknowledgements for every connection.
  ServerManager(std::uint32_t cid, std::uint32_t port, std::uint32_t packet_size, bool ack_enabled)
      : cid_(cid), port_(port), packet_size_(packet_size), ack_enabled_(ack_enabled) {}

  ServerManager(const ServerManager&) = delete;
  ServerManager& operator=(const ServerManager&) = delete;

  // Creates a close-on-exec AF_VSOCK stream socket, binds it to (cid, port)
  // and listens with a backlog of 128. On failure the new socket is closed
  // and the error returned; an older listener stays open and usable. On
  // success an older listener is closed and replaced.
  tee_base::IoResult<void> start();

  // Blocks until a peer connects and returns the connection as a connected
  // HalvoServer. Before a successful start it fails with kind other. A
  // failed accept is returned as it is; a failure to set up the connection's
  // transport closes the connection and is returned as an I/O error (the
  // manager stays usable either way).
  tee_base::IoResult<server_sync::HalvoServer> accept();

  bool running() const { return running_; }
  // The listening socket's descriptor (-1 before start), for the owner to
  // wait on it or set its flags; the manager keeps owning it.
  int listener_fd() const { return listener_.get(); }
  std::uint32_t cid() const { return cid_; }
  std::uint32_t port() const { return port_; }
  std::uint32_t packet_size() const { return packet_size_; }
  bool ack_enabled() const { return ack_enabled_; }

 private:
  tee_base::UniqueFd listener_;
  std::uint32_t cid_;
  std::uint32_t port_;
  std::uint32_t packet_size_;
  bool ack_enabled_;
  bool running_ = false;
};

}  // namespace halvo::server

namespace halvo {
using server::ServerManager;
}  // namespace halvo
