/*
 * Runs gantrel and the echo TA as child processes whose /tmp is a scratch folder, so that a socket
 * the child knows as /tmp/server.sock is reached by the test as server.sock in that folder. A test
 * starts gantrel, waits until it serves, and then registers TAs over the unix socket or plays one
 * with ScriptedTa. ScriptedTa answers on a thread of its own and shares its recorded frames with
 * the test under a lock. The functions at the end encode the request records that a CA sends.
 */
#include "harness.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "gantrel/constants.h"
#include "nolva_utee/wire.h"
#include "preload.h"

namespace gantrel_test {
namespace {

using namespace std::chrono_literals;

// Builds, for example, NSRUN_BIN --bind DIR:/tmp --bind PROGRAM:/tee/gantrel -- /tee/gantrel. Each
// bind is written outside:inside, and the command uses the inside paths.
std::unique_ptr<Process> in_namespace(const ta_test::ScratchDir& dir, std::vector<std::string> binds,
                                      std::vector<std::string> command) {
  std::vector<std::string> argv{NSRUN_BIN, "--bind", dir.path() + ":/tmp"};
  for (auto& bind : binds) {
    argv.push_back("--bind");
    argv.push_back(bind);
  }
  argv.push_back("--");
  argv.insert(argv.end(), command.begin(), command.end());
  return std::make_unique<Process>(argv);
}

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

std::unique_ptr<Process> start_gantrel(const ta_test::ScratchDir& dir, GantrelOptions options) {
  std::vector<std::string> binds{std::string(GANTREL_BIN) + ":/tee/gantrel"};
  std::vector<std::string> command{"/tee/gantrel"};
  std::vector<std::string> libraries;
  if (options.vsock_shim) {
    binds.push_back(std::string(VSOCK_SHIM) + ":/tee/vsock-shim.so");
    libraries.push_back("/tee/vsock-shim.so");
  }
  if (options.no_worker_threads) {
    binds.push_back(std::string(NO_WORKER_THREADS) + ":/tee/no-worker-threads.so");
    libraries.push_back("/tee/no-worker-threads.so");
  }
  // Going through env sets LD_PRELOAD for gantrel alone; the /tee paths in it mean nothing to the
  // namespace launcher outside.
  if (!libraries.empty()) command = {"/usr/bin/env", "LD_PRELOAD=" + ta_test::preload_list(SANITIZER_RUNTIME, libraries), "/tee/gantrel"};
  return in_namespace(dir, binds, command);
}

std::unique_ptr<Process> start_echo_ta(const ta_test::ScratchDir& dir) {
  return in_namespace(dir, {std::string(ECHO_TA_BIN) + ":/tee/echo-ta"}, {"/tee/echo-ta"});
}

std::string vsock_path(const ta_test::ScratchDir& dir) { return dir / VSOCK_SHIM_SOCKET; }

bool wait_until_serving(Process& gantrel, const ta_test::ScratchDir& dir) {
  if (!gantrel.wait_for_line(Stream::Out, "Listening on /tmp/server.sock")) return false;
  if (!gantrel.wait_for_line(Stream::Out, "Vsock server is running...")) return false;
  // The running line is printed even when the bind fails, so the socket file is awaited too, for
  // about 10 seconds (2000 times 5 ms).
  for (int i = 0; i < 2000 && !exists(vsock_path(dir)); ++i) std::this_thread::sleep_for(5ms);
  return exists(vsock_path(dir));
}

nolva_utee::UnixStream register_ta(const ta_test::ScratchDir& dir, std::string_view uuid) {
  auto stream = nolva_utee::UnixStream::connect(dir / "server.sock");
  EXPECT_TRUE(stream.ok());
  Bytes record = nolva_utee::TARequest{nolva_utee::TARequest::Register{std::string(uuid)}}.encode();
  EXPECT_TRUE(stream->write_all(record).ok());
  return std::move(stream).value();
}

void send_registration_bytes(const ta_test::ScratchDir& dir, const Bytes& bytes) {
  auto stream = nolva_utee::UnixStream::connect(dir / "server.sock");
  ASSERT_TRUE(stream.ok());
  if (bytes.empty()) {
    // Closing just the write side shows gantrel the end of input and leaves the read below
    // possible.
    shutdown(stream->fd(), SHUT_WR);  // a connection that closes without sending
  } else {
    ASSERT_TRUE(stream->write_all(bytes).ok());
  }
  // Wait for gantrel to close its end before ours goes.
  uint8_t byte;
  // Zero means end of stream. Returning after gantrel's close lets successive calls produce their
  // log lines in a fixed order.
  EXPECT_EQ(read(stream->fd(), &byte, 1), 0);
}

ScriptedTa::ScriptedTa(const ta_test::ScratchDir& dir, std::string uuid, std::vector<Bytes> answers)
    : path_(dir / (uuid + ".sock")), answers_(std::move(answers)) {
  // The socket listens before the thread starts, so a connection made right after construction
  // waits in the backlog.
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(listen(listener_, 16), 0);
  thread_ = std::thread([this] {
    for (size_t i = 0;; ++i) {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0 || stopping_) {
        if (fd >= 0) close(fd);
        return;
      }
      connections_++;
      nolva_utee::UnixStream connection{tee_base::UniqueFd(fd)};
      Bytes frame(4);
      if (connection.read_exact(frame).ok()) {
        // Little-endian: 01 02 00 00 gives 1 + 512 = 513. The cast keeps a high top byte from
        // overflowing a signed int.
        uint32_t length = frame[0] | frame[1] << 8 | frame[2] << 16 | static_cast<uint32_t>(frame[3]) << 24;
        Bytes record(length);
        if (connection.read_exact(record).ok()) frame.insert(frame.end(), record.begin(), record.end());
      }
      {
        // Stored before the answer is written, so a test that has its reply also finds the frame.
        // A record cut short leaves just its prefix here.
        std::lock_guard guard(lock_);
        frames_.push_back(frame);
      }
      // The i-th connection gets the i-th answer; an empty or absent one means closing without a
      // reply.
      if (i < answers_.size() && !answers_[i].empty()) (void)connection.write_all(answers_[i]);
    }
  });
}

ScriptedTa::~ScriptedTa() {
  // The flag is set before shutdown wakes accept, and the descriptor is closed after the join,
  // when the thread can no longer use it.
  stopping_ = true;
  shutdown(listener_, SHUT_RDWR);
  thread_.join();
  close(listener_);
}

std::vector<Bytes> ScriptedTa::frames() const {
  std::lock_guard guard(lock_);
  return frames_;
}

Bytes le32(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

Bytes open_session(std::string_view uuid) {
  using nolva_utee::TeeRequest;
  return TeeRequest{TeeRequest::OpenSession{std::string(uuid), 0, {}}}.encode();
}

Bytes invoke(uint32_t session, uint32_t command, std::string_view text) {
  using nolva_utee::TeeRequest;
  TeeRequest::InvokeCommand call{session, command, {}};
  // The buffer is in-out because the echo TA reverses it in place and the result comes back in the
  // same parameter.
  call.params[0].buffer.assign(text.begin(), text.end());
  call.params[0].param_type = nolva_utee::ParamType::TEE_PARAM_TYPE_MEMREF_INOUT;
  return TeeRequest{call}.encode();
}

Bytes close_session(uint32_t session) {
  using nolva_utee::TeeRequest;
  return TeeRequest{TeeRequest::CloseSession{session}}.encode();
}

}  // namespace gantrel_test
