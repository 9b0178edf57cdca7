// ServerManager on the real AF_VSOCK port 9999 of this machine (binding and
// listening work here; connecting does not, so accepting is exercised
// through the vsock stand-in's system test).
#include "halvo/server.h"

#include <sys/socket.h>

#include <linux/vm_sockets.h>  // after sys/socket.h, which defines struct sockaddr

#include <gtest/gtest.h>

#include "capture_sink.h"

namespace halvo::server {
namespace {

constexpr std::uint32_t kPort = 9999;

// Whether a fresh socket can bind port 9999 of any context id now.
bool port_free() {
  tee_base::UniqueFd fd(::socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(fd.valid());
  sockaddr_vm addr{};
  addr.svm_family = AF_VSOCK;
  addr.svm_cid = VMADDR_CID_ANY;
  addr.svm_port = kPort;
  return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

TEST(ServerManager, AcceptBeforeStart) {
  ServerManager manager(ANY_CID, kPort, 512, false);
  EXPECT_FALSE(manager.running());
  auto server = manager.accept();
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().kind(), tee_base::IoErrorKind::Other);
  EXPECT_EQ(server.error().to_string(), "ServerManager not running");
}

TEST(ServerManager, StartBindsAndListensUntilItEnds) {
  pellis::test::CaptureSink sink;
  ASSERT_TRUE(port_free());
  {
    ServerManager manager(ANY_CID, kPort, 512, false);
    auto started = manager.start();
    ASSERT_TRUE(started) << started.error().to_string();
    EXPECT_TRUE(manager.running());
    EXPECT_FALSE(port_free());
  }
  EXPECT_TRUE(port_free());
  EXPECT_EQ(sink.records(), (std::vector<pellis::test::LogRecord>{
                                {pellis::log::Level::Info, "halvo::server",
                                 "ServerManager starting on cid=4294967295, port=9999"}}));
}

TEST(ServerManager, SecondStartOnTheSameAddressFails) {
  ServerManager first(ANY_CID, kPort, 512, false);
  ASSERT_TRUE(first.start());

  ServerManager second(ANY_CID, kPort, 512, false);
  auto again = second.start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), tee_base::IoError::from_errno(EADDRINUSE));
  EXPECT_FALSE(second.running());
  auto accepted = second.accept();
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().to_string(), "ServerManager not running");

  // The same manager again: its own listener holds the port and stays.
  auto restart = first.start();
  ASSERT_FALSE(restart);
  EXPECT_EQ(restart.error().kind(), tee_base::IoErrorKind::AddrInUse);
  EXPECT_TRUE(first.running());
  EXPECT_FALSE(port_free());
}

}  // namespace
}  // namespace halvo::server
