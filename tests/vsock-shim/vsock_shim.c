/*
 * The vsock stand-in: a preloadable library that turns AF_VSOCK stream
 * listeners into unix-domain listeners, so that a program written for vsock
 * can be reached on a machine without a vsock transport. See
 * docs/vsock-stand-in.md.
 *
 *   socket(AF_VSOCK, SOCK_STREAM | flags, p)  -> socket(AF_UNIX, SOCK_STREAM | flags, 0)
 *   bind(fd, {AF_VSOCK, cid, port})           -> bind(fd, "/tmp/vsock-<port>.sock")  (any cid)
 *   accept/accept4 on such a listener         -> peer reported as {AF_VSOCK, cid 3, port = peer's pid}
 *   getsockname on such a socket              -> {AF_VSOCK, VMADDR_CID_ANY, port}
 *   getpeername on an accepted socket         -> {AF_VSOCK, cid 3, port = peer's pid}
 *
 * Everything else passes through unchanged. The library keeps no state: a
 * socket is recognised as one of ours by the unix path it is bound to.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <linux/vm_sockets.h>

#define SHIM_PEER_CID 3u

typedef int socket_fn(int, int, int);
typedef int bind_fn(int, const struct sockaddr*, socklen_t);
typedef int accept4_fn(int, struct sockaddr*, socklen_t*, int);
typedef int name_fn(int, struct sockaddr*, socklen_t*);

static socket_fn* real_socket;
static bind_fn* real_bind;
static accept4_fn* real_accept4;
static name_fn* real_getsockname;
static name_fn* real_getpeername;

__attribute__((constructor)) static void shim_init(void) {
  real_socket = (socket_fn*)dlsym(RTLD_NEXT, "socket");
  real_bind = (bind_fn*)dlsym(RTLD_NEXT, "bind");
  real_accept4 = (accept4_fn*)dlsym(RTLD_NEXT, "accept4");
  real_getsockname = (name_fn*)dlsym(RTLD_NEXT, "getsockname");
  real_getpeername = (name_fn*)dlsym(RTLD_NEXT, "getpeername");
}

static void path_for_port(unsigned port, struct sockaddr_un* un) {
  memset(un, 0, sizeof *un);
  un->sun_family = AF_UNIX;
  snprintf(un->sun_path, sizeof un->sun_path, "/tmp/vsock-%u.sock", port);
}

/* The vsock port when fd is a unix socket bound to one of our paths. */
static int shim_port(int fd, unsigned* port) {
  struct sockaddr_un un;
  socklen_t len = sizeof un;
  memset(&un, 0, sizeof un);
  if (real_getsockname(fd, (struct sockaddr*)&un, &len) != 0 || un.sun_family != AF_UNIX) return 0;
  int end = 0;
  if (sscanf(un.sun_path, "/tmp/vsock-%u.sock%n", port, &end) != 1 || end == 0 || un.sun_path[end] != '\0') {
    return 0;
  }
  return 1;
}

/* Writes a vsock address the way the kernel does: truncated to *len, *len
 * set to the full size. */
static void put_vsock_address(struct sockaddr* addr, socklen_t* len, unsigned cid, unsigned port) {
  if (addr == NULL || len == NULL) return;
  struct sockaddr_vm vm;
  memset(&vm, 0, sizeof vm);
  vm.svm_family = AF_VSOCK;
  vm.svm_cid = cid;
  vm.svm_port = port;
  memcpy(addr, &vm, *len < sizeof vm ? *len : sizeof vm);
  *len = sizeof vm;
}

/* The port a peer is reported with: its process id. */
static unsigned peer_port(int fd) {
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return 0;
  return (unsigned)cred.pid;
}

int socket(int domain, int type, int protocol) {
  if (domain == AF_VSOCK && (type & 0xF) == SOCK_STREAM) return real_socket(AF_UNIX, type, 0);
  return real_socket(domain, type, protocol);
}

int bind(int fd, const struct sockaddr* addr, socklen_t len) {
  if (addr != NULL && len >= sizeof(struct sockaddr_vm) && addr->sa_family == AF_VSOCK) {
    struct sockaddr_vm vm;
    memcpy(&vm, addr, sizeof vm);
    struct sockaddr_un un;
    path_for_port(vm.svm_port, &un);
    return real_bind(fd, (const struct sockaddr*)&un, sizeof un);
  }
  return real_bind(fd, addr, len);
}

int accept4(int fd, struct sockaddr* addr, socklen_t* len, int flags) {
  unsigned port;
  if (!shim_port(fd, &port)) return real_accept4(fd, addr, len, flags);
  int conn = real_accept4(fd, NULL, NULL, flags);
  if (conn >= 0) put_vsock_address(addr, len, SHIM_PEER_CID, peer_port(conn));
  return conn;
}

int accept(int fd, struct sockaddr* addr, socklen_t* len) { return accept4(fd, addr, len, 0); }

int getsockname(int fd, struct sockaddr* addr, socklen_t* len) {
  unsigned port;
  if (!shim_port(fd, &port)) return real_getsockname(fd, addr, len);
  put_vsock_address(addr, len, VMADDR_CID_ANY, port);
  return 0;
}

int getpeername(int fd, struct sockaddr* addr, socklen_t* len) {
  unsigned port;
  if (!shim_port(fd, &port)) return real_getpeername(fd, addr, len);
  struct sockaddr_un un;
  socklen_t un_len = sizeof un;
  if (real_getpeername(fd, (struct sockaddr*)&un, &un_len) != 0) return -1; /* a listener: ENOTCONN */
  put_vsock_address(addr, len, SHIM_PEER_CID, peer_port(fd));
  return 0;
}
