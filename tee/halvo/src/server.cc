/*
 * Listens on a vsock address and turns each accepted connection into a HalvoServer. start() must
 * succeed before accept(), which checks running_ and listener_ first. An accepted descriptor
 * passes to a PellisHandler, and the ready handler then moves into the returned server.
 */
#include "halvo/server.h"

#include <sys/socket.h>

#include <linux/vm_sockets.h>  // after sys/socket.h, which defines struct sockaddr

#include "pellis/log.h"

namespace halvo::server {
namespace {

constexpr std::string_view kTarget = "halvo::server";
constexpr int kBacklog = 128;

using pellis::log::Level;

// Stops the build if ANY_CID ever differs from the kernel's wildcard value.
static_assert(ANY_CID == VMADDR_CID_ANY);

sockaddr_vm vsock_address(std::uint32_t cid, std::uint32_t port) {
  // The braces zero the fields that are not set below.
  sockaddr_vm addr{};
  addr.svm_family = AF_VSOCK;
  addr.svm_cid = cid;
  addr.svm_port = port;
  return addr;
}

}  // namespace

tee_base::IoResult<void> ServerManager::start() {
  pellis::log::log(Level::Info, kTarget, "ServerManager starting on cid={}, port={}", cid_, port_);
  // Kept in a local until bind and listen have both succeeded, so a failed start leaves listener_
  // and running_ as they were.
  tee_base::UniqueFd socket(::socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return tee_base::err(tee_base::IoError::last_os_error());
  sockaddr_vm addr = vsock_address(cid_, port_);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(socket.get(), kBacklog) != 0) {
    return tee_base::err(tee_base::IoError::last_os_error());
  }
  listener_ = std::move(socket);
  running_ = true;
  return {};
}

tee_base::IoResult<server_sync::HalvoServer> ServerManager::accept() {
  using tee_base::IoError;
  using tee_base::IoErrorKind;
  if (!running_) return tee_base::err(IoError::with_message(IoErrorKind::Other, "ServerManager not running"));
  if (!listener_) return tee_base::err(IoError::with_message(IoErrorKind::Other, "Listener not initialized"));

  sockaddr_vm peer{};
  socklen_t peer_len = sizeof peer;
  // Close-on-exec is asked for again here because an accepted socket does not inherit it from the
  // listener.
  tee_base::UniqueFd stream(
      ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC));
  if (!stream) return tee_base::err(IoError::last_os_error());
  pellis::log::log(Level::Info, kTarget, "Accepted pellis connection from cid: {} port: {}", peer.svm_cid,
                   peer.svm_port);

  PellisHandler handler;
  auto ready = handler.from_stream(std::move(stream), packet_size_, ack_enabled_);
  // Only this connection is given up: the listener stays open, so accept() can be called again.
  if (!ready) {
    handler.close();
    return tee_base::err(ready.error().to_io_error());
  }
  return server_sync::HalvoServer(std::move(handler));
}

}  // namespace halvo::server
