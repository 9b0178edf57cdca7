// gantrel's start-up when its sockets are taken: each server that cannot bind
// prints its failure and ends while the other goes on; with both gone the
// process ends with status 0. A server that cannot start a connection thread
// closes that connection and goes on. Some of these tests hold the real
// AF_VSOCK port 9999.
#include <sys/socket.h>
#include <linux/vm_sockets.h>  // after sys/socket.h, which defines struct sockaddr
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "harness.h"

namespace gantrel_test {
namespace {

using Lines = std::vector<std::string>;

const std::string kTaServerFailed = "TA server failed: Address already in use (os error 98)";
const std::string kVsockServerFailed = "Vsock server failed: Address already in use (os error 98)";

// Holds vsock port 9999 of any context id while it lives.
class VsockPortHolder {
 public:
  VsockPortHolder() : fd_(socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_vm address{};
    address.svm_family = AF_VSOCK;
    address.svm_cid = VMADDR_CID_ANY;
    address.svm_port = 9999;
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             listen(fd_, 1) == 0;
  }
  ~VsockPortHolder() { close(fd_); }
  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

// A folder at "/tmp/server.sock": neither removed nor bound over.
void take_registration_socket(const ta_test::ScratchDir& dir) {
  std::filesystem::create_directory(dir / "server.sock");
  std::ofstream(dir / "server.sock/keep") << "x";
}

TEST(Startup, WithBothSocketsTakenBothServersFailAndTheProcessEndsWithZero) {
  ta_test::ScratchDir dir;
  take_registration_socket(dir);
  VsockPortHolder port;
  ASSERT_TRUE(port.bound());
  auto gantrel = start_gantrel(dir, {.vsock_shim = false});
  EXPECT_EQ(gantrel->wait(), 0);
  Lines err = gantrel->lines(Stream::Err);
  std::sort(err.begin(), err.end());
  EXPECT_EQ(err, (Lines{kTaServerFailed, kVsockServerFailed}));
  Lines out = gantrel->lines(Stream::Out);
  std::sort(out.begin(), out.end());
  EXPECT_EQ(out, (Lines{"TA server is running...", "Vsock server is running..."}));
}

TEST(Startup, WithTheVsockPortTakenTAsStillRegister) {
  ta_test::ScratchDir dir;
  VsockPortHolder port;
  ASSERT_TRUE(port.bound());
  auto gantrel = start_gantrel(dir, {.vsock_shim = false});
  ASSERT_TRUE(gantrel->wait_for_line(Stream::Err, kVsockServerFailed));
  ASSERT_TRUE(gantrel->wait_for_line(Stream::Out, "Listening on /tmp/server.sock"));
  auto ta = register_ta(dir, kEchoTaUuid);
  EXPECT_TRUE(gantrel->wait_for_line(Stream::Out, "Registered TA with UUID: " + std::string(kEchoTaUuid)));
  gantrel->kill();
  EXPECT_EQ(gantrel->lines(Stream::Err), Lines{kVsockServerFailed});
}

TEST(Startup, WithTheRegistrationSocketTakenCAsAreStillServed) {
  ta_test::ScratchDir dir;
  take_registration_socket(dir);
  auto gantrel = start_gantrel(dir);
  ASSERT_TRUE(gantrel->wait_for_line(Stream::Err, kTaServerFailed));
  for (int i = 0; i < 2000 && !std::filesystem::exists(vsock_path(dir)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto ca = test_ca::Ca::connect(vsock_path(dir));
  ASSERT_TRUE(ca.ok()) << ca.error();
  ASSERT_TRUE((*ca)->close_notify().ok());
  EXPECT_TRUE((*ca)->closed_by_peer());
  EXPECT_TRUE(gantrel->wait_for_line(Stream::Out, "Vsock server connection closed"));
  gantrel->kill();
  EXPECT_EQ(gantrel->lines(Stream::Err), Lines{kTaServerFailed});
}

// Connects to gantrel's vsock port through the stand-in and waits until
// gantrel has closed the connection, unserved.
void connect_and_see_it_closed(const ta_test::ScratchDir& dir) {
  for (int i = 0; i < 2000 && !std::filesystem::exists(vsock_path(dir)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto ca = nolva_utee::UnixStream::connect(vsock_path(dir));
  ASSERT_TRUE(ca.ok());
  uint8_t byte;
  EXPECT_EQ(read(ca->fd(), &byte, 1), 0);
}

const std::string kSpawnFailed = "failed to spawn thread: Resource temporarily unavailable (os error 11)";

TEST(Startup, AServerThatCannotStartAConnectionThreadClosesThatConnectionAndGoesOn) {
  ta_test::ScratchDir dir;
  auto gantrel = start_gantrel(dir, {.no_worker_threads = true});
  ASSERT_TRUE(wait_until_serving(*gantrel, dir));
  for (int i = 0; i < 2; ++i) connect_and_see_it_closed(dir);
  send_registration_bytes(dir, {});  // closed unserved as well
  ASSERT_TRUE(gantrel->wait_for_lines(Stream::Err, 3));
  // Both servers still accept: one more of each is closed in the same way.
  connect_and_see_it_closed(dir);
  send_registration_bytes(dir, {});
  ASSERT_TRUE(gantrel->wait_for_lines(Stream::Err, 5));
  EXPECT_EQ(gantrel->lines(Stream::Err), Lines(5, kSpawnFailed));
  Lines out = gantrel->lines(Stream::Out);
  EXPECT_EQ(std::count(out.begin(), out.end(), "New TA connection established"), 0);
  gantrel->kill();
}

}  // namespace
}  // namespace gantrel_test
