// A client reaches an unchanged vsock server through the vsock stand-in. Runs
// inside tee-nsrun, so "/tmp/vsock-9999.sock" belongs to this test alone.
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pellis_test_util.h"

// Runs the echo server as a child process and talks to it over a Unix socket, checking both its
// replies and its log lines. The order matters: the test reads output up to "ready" before
// connecting, exchanges messages, sends an empty one to end the stream, then reads the remaining
// output and reaps the child.
extern char** environ;

namespace {

using pellis::test::Bytes;

// Starts the echo server with the stand-in preloaded; its standard output
// comes back through a pipe.
struct EchoServer {
  pid_t pid = -1;
  tee_base::UniqueFd output;

  EchoServer() {
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    tee_base::UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
    std::vector<std::string> env_text = {std::string("LD_PRELOAD=") + VSOCK_SHIM_PRELOAD};
    // Any inherited LD_PRELOAD is dropped so the child sees just the entry placed first.
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).starts_with("LD_PRELOAD=")) continue;
      env_text.emplace_back(*e);
    }
    std::vector<char*> env;
    // These pointers refer into env_text, so it must not grow or go away before the spawn.
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
    std::string program = VSOCK_ECHO_SERVER;
    char* argv[] = {program.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end closes when the constructor returns; otherwise read_until would never
    // see end of file after the server exits.
    output = std::move(read_end);
  }

  // Output up to and including the line, or everything when it never comes.
  std::string read_until(std::string_view line) {
    std::string text;
    char c;
    // Reading one byte at a time leaves whatever follows the line in the pipe for the next call.
    // End of file or a read error also ends the loop.
    while (text.find(std::string(line) + "\n") == std::string::npos && ::read(output.get(), &c, 1) == 1) {
      text.push_back(c);
    }
    return text;
  }

  int wait() {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    // Clearing pid keeps the destructor from killing and reaping a process that is already gone.
    pid = -1;
    return status;
  }

  ~EchoServer() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

tee_base::UniqueFd connect_unix(const char* path) {
  tee_base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << path;
  return fd;
}

TEST(VsockStandIn, MultiPacketMessagesBothWays) {
  EchoServer server;
  std::string start = server.read_until("ready");
  // 4294967295 is the 32-bit wildcard cid, all bits set.
  EXPECT_NE(start.find("info halvo::server: ServerManager starting on cid=4294967295, port=9999\n"),
            std::string::npos)
      << start;
  // A second start on the same address fails; the first listener keeps working below.
  EXPECT_NE(start.find("restart failed: Address already in use (os error 98)\n"), std::string::npos) << start;
  EXPECT_NE(start.find("second manager failed: Address already in use (os error 98)\n"), std::string::npos) << start;
  ASSERT_NE(start.find("ready\n"), std::string::npos) << start;

  auto client = pellis::test::make_pellis(connect_unix("/tmp/vsock-9999.sock"), 496, false);
  // 496 and 497 sit on either side of the size given to make_pellis.
  for (std::size_t len : {1, 496, 497, 5000, 18437}) {
    SCOPED_TRACE(len);
    const Bytes message = pellis::test::pattern(len);
    ASSERT_TRUE(client.send_message(message));
    auto reply = client.recv_message();
    ASSERT_TRUE(reply);
    // The server answers with the bytes in reverse order, so a plain loopback would not pass.
    EXPECT_EQ(*reply, Bytes(message.rbegin(), message.rend()));
  }
  ASSERT_TRUE(client.send_message({}));  // the server's end of stream

  std::string rest = server.read_until("end of stream");
  // The peer port expected here is this process's pid, since the test itself is the client.
  EXPECT_NE(rest.find("info halvo::server: Accepted pellis connection from cid: 3 port: " +
                      std::to_string(::getpid()) + "\n"),
            std::string::npos)
      << rest;
  EXPECT_NE(rest.find("end of stream\n"), std::string::npos) << rest;
  int status = server.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
