/*
 * Runs a TA as a child process and talks to it over Unix sockets, both as the daemon it registers
 * with and as a client. TaHarness::start() binds the daemon's socket, spawns the TA, takes its
 * registration and reads its start-up lines; request() and exchange() then open a new connection
 * per call. Output checks share one PipeReader buffer per stream, so a line read by one check is
 * gone for the next, and tests must consume lines in the order they are printed.
 */
#include "ta_harness.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <utility>

#include <gtest/gtest.h>

#include "child_process.h"
#include "nolva_utee/ta_socket_frame.h"


namespace ta_test {
namespace {

using nolva_utee::TeeRequest;
using nolva_utee::TeeResponse;

// Generous: only a broken TA ever gets near it.
constexpr int kPatienceMs = 20000;

}  // namespace

std::vector<uint8_t> framed(const std::vector<uint8_t>& record) {
  auto frame = nolva_utee::encode_frame(record);
  EXPECT_TRUE(frame) << frame.error().to_string();
  return frame ? std::move(frame).value() : std::vector<uint8_t>{};
}

std::vector<uint8_t> framed(const TeeRequest& request) { return framed(request.encode()); }

TeeRequest invoke_command(uint32_t session, uint32_t command, nolva_utee::Parameters params) {
  return TeeRequest{TeeRequest::InvokeCommand{session, command, std::move(params)}};
}

// Records no test failure itself; the marker status cannot pass for the success status 0.
std::pair<uint32_t, nolva_utee::Parameters> invoked(const std::optional<TeeResponse>& response) {
  const auto* answer = response ? std::get_if<TeeResponse::InvokeCommand>(&response->v) : nullptr;
  if (answer == nullptr) return {0xFFFFFFFF, {}};
  return {answer->status, answer->params};
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

PipeReader::~PipeReader() { ::close(fd_); }

// A read may bring half a line or several, so the surplus stays buffered: from "a\nb" this returns
// "a" and keeps "b". A last piece without a line feed is not returned here but stays for rest() or
// available().
std::optional<std::string> PipeReader::line() {
  for (;;) {
    const auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string text = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return text;
    }
    if (!fill(kPatienceMs)) return std::nullopt;
  }
}

std::string PipeReader::available() {
  while (fill(0)) {
  }
  return std::exchange(buffered_, {});
}

// The patience starts afresh with every chunk, so it limits silence, not the total time.
std::string PipeReader::rest() {
  while (fill(kPatienceMs)) {
  }
  return std::exchange(buffered_, {});
}

// Adds at most one chunk to the buffer. False means a timeout, the end of the stream or an error
// alike; a zero timeout is a plain check for pending data and so records no failure.
bool PipeReader::fill(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, timeout_ms);
  if (ready <= 0) {
    if (timeout_ms > 0) ADD_FAILURE() << "the TA wrote nothing for " << timeout_ms << " ms";
    return false;
  }
  char chunk[4096];
  const ssize_t n = ::read(fd_, chunk, sizeof chunk);
  if (n <= 0) return false;
  buffered_.append(chunk, static_cast<size_t>(n));
  return true;
}

// One bind and one setting give: nsrun --bind source:target -- /usr/bin/env VAR=value program.
// Without settings, env is left out and the program follows "--" directly.
TaProcess::TaProcess(const std::string& nsrun, const std::string& program, const std::vector<Bind>& binds,
                     const std::vector<std::string>& environment) {
  std::vector<std::string> args = {nsrun};
  for (const Bind& bind : binds) {
    args.push_back("--bind");
    args.push_back(bind.source + ":" + bind.target);
  }
  args.push_back("--");
  if (!environment.empty()) {
    args.push_back("/usr/bin/env");
    args.insert(args.end(), environment.begin(), environment.end());
  }
  args.push_back(program);
  const SpawnedChild child = spawn_child(args);
  EXPECT_NE(child.pid, -1) << "could not start " << nsrun;
  pid_ = child.pid;
  stdout_.emplace(child.out);
  stderr_.emplace(child.err);
}

TaProcess::~TaProcess() { kill(); }

std::vector<std::string> TaProcess::lines(size_t n) {
  std::vector<std::string> got;
  while (got.size() < n) {
    auto text = stdout_->line();
    if (!text) break;
    got.push_back(*text);
  }
  return got;
}

TaProcess::Ending TaProcess::wait_for_end() {
  // Braced initialisers run left to right, so stdout is read to its end, then stderr. Reaping
  // comes after that, because a child blocked on a full pipe would never exit.
  Ending ending{-1, stdout_->rest(), stderr_->rest()};
  int status = 0;
  EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
  pid_ = -1;
  if (WIFEXITED(status)) ending.exit_status = WEXITSTATUS(status);
  return ending;
}

// Once the child is reaped, pid_ is -1: later calls return false at once, kill() does nothing, and
// end_signal_ keeps its value.
bool TaProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  pid_ = -1;
  end_signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return false;
}

void TaProcess::kill() {
  // Needed for a failed spawn and an already reaped child: kill(-1, SIGKILL) would signal every
  // process the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

TaHarness::TaHarness(std::string nsrun, std::string program, std::string uuid, std::string tmp_dir,
                     std::vector<Bind> extra_binds)
    : nsrun_(std::move(nsrun)),
      program_(std::move(program)),
      uuid_(std::move(uuid)),
      tmp_dir_(std::move(tmp_dir)),
      binds_(std::move(extra_binds)) {
  binds_.insert(binds_.begin(), Bind{tmp_dir_, "/tmp"});
}

void TaHarness::start() {
  stop();
  // Binding to a path that already exists fails, and an earlier run may have left its socket file.
  std::filesystem::remove(host_path("server.sock"));
  // The listener must exist before the TA is spawned, since the TA connects to it while starting
  // up.
  auto listener = nolva_utee::UnixListener::bind_owner_only(host_path("server.sock"));
  ASSERT_TRUE(listener.ok()) << listener.error().to_string();
  daemon_.emplace(std::move(*listener));
  ta_.emplace(nsrun_, program_, binds_, environment_);
  auto connection = daemon_->accept();
  ASSERT_TRUE(connection.ok());
  // The record is a zero byte, the UUID's length and its text: 38 bytes for a 36-character UUID,
  // the second being 0x24.
  std::vector<uint8_t> registration(2 + uuid_.size());
  ASSERT_TRUE(connection->read_exact(registration).ok());
  std::vector<uint8_t> expected = {0x00, static_cast<uint8_t>(uuid_.size())};
  for (char c : uuid_) expected.push_back(static_cast<uint8_t>(c));
  EXPECT_EQ(registration, expected);
  registration_.emplace(std::move(*connection));
  const std::vector<std::string> started = {"TA registered with UUID: " + uuid_,
                                            "TA listening on socket: \"/tmp/" + uuid_ + ".sock\""};
  ASSERT_EQ(ta_->lines(2), started);
  // The record is all the TA sends there.
  uint8_t extra;
  // -1 with EAGAIN means the connection is open but quiet; 0 would mean the TA closed it, 1 that
  // it sent a further byte.
  EXPECT_EQ(::recv(registration_->fd(), &extra, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
}

void TaHarness::stop() {
  // The TA dies before the sockets close, so it never sees the daemon disappear.
  if (ta_) ta_->kill();
  ta_.reset();
  registration_.reset();
  daemon_.reset();
}

std::optional<nolva_utee::UnixStream> TaHarness::connect_as_ca() {
  auto connection = nolva_utee::UnixStream::connect(host_path(uuid_ + ".sock"));
  EXPECT_TRUE(connection.ok()) << connection.error().to_string();
  if (!connection.ok()) return std::nullopt;
  return std::move(connection).value();
}

// Sends the bytes as they are, so a test can pass a broken frame. Closing the sending side lets
// the TA see the end of a truncated one instead of waiting for more. An empty result also stands
// for a failed connection.
std::vector<uint8_t> TaHarness::exchange(const std::vector<uint8_t>& bytes) {
  auto connection = connect_as_ca();
  if (!connection) return {};
  EXPECT_TRUE(connection->write_all(bytes).ok());
  ::shutdown(connection->fd(), SHUT_WR);
  std::vector<uint8_t> answer;
  uint8_t chunk[4096];
  for (;;) {
    const ssize_t n = ::read(connection->fd(), chunk, sizeof chunk);
    if (n <= 0) break;
    answer.insert(answer.end(), chunk, chunk + n);
  }
  return answer;
}

std::optional<TeeResponse> TaHarness::request(const TeeRequest& request) {
  auto connection = connect_as_ca();
  if (!connection) return std::nullopt;
  const auto sent = nolva_utee::write_frame(*connection, request.encode());
  EXPECT_TRUE(sent.ok()) << sent.error().to_string();
  ::shutdown(connection->fd(), SHUT_WR);
  // Answers are framed like requests, so the TA's own bound on a request
  // also caps the buffer for an answer.
  auto record = nolva_utee::read_frame(*connection, nolva_utee::MAX_REQUEST_LEN);
  if (!record) {
    ADD_FAILURE() << "no answer frame: " << record.error().to_string();
    return std::nullopt;
  }
  uint8_t extra;
  // Reading 0 bytes here means the TA closed its side right after the single frame.
  const auto more = connection->read_some(std::span(&extra, 1));
  EXPECT_TRUE(more.ok() && *more == 0) << "bytes after the answer frame";
  auto response = TeeResponse::decode(*record);
  if (!response) {
    ADD_FAILURE() << "the answer does not decode";
    return std::nullopt;
  }
  return std::move(response).value();
}

std::pair<uint32_t, nolva_utee::Parameters> TaHarness::invoke(uint32_t session, uint32_t command,
                                                              nolva_utee::Parameters params) {
  const auto response = request(invoke_command(session, command, std::move(params)));
  if (!response || !std::holds_alternative<TeeResponse::InvokeCommand>(response->v)) {
    ADD_FAILURE() << "not an invoke answer";
  }
  return invoked(response);
}

uint32_t TaHarness::open_session() {
  auto response = request(TeeRequest{TeeRequest::OpenSession{uuid_, 0, {}}});
  if (!response) return 0;
  const auto* opened = std::get_if<TeeResponse::OpenSession>(&response->v);
  if (opened == nullptr) {
    ADD_FAILURE() << "not an open-session answer";
    return 0;
  }
  EXPECT_EQ(opened->status, 0u);
  const std::string id = std::to_string(opened->session_id);
  const std::vector<std::string> lines = {"Received connection from CA", "Opening session with ID: " + id,
                                          "Session " + id + " opened successfully"};
  // Besides checking them, this takes the three lines off the pipe, so the next lines() call
  // starts at the following request's output.
  EXPECT_EQ(ta_->lines(3), lines);
  return opened->session_id;
}

TaProcess::Ending TaHarness::run_without_daemon() {
  // Closes the listener as well as ending the TA. The harness has no process afterwards, so
  // process() must not be used until the next start().
  stop();
  TaProcess lone(nsrun_, program_, binds_, environment_);
  return lone.wait_for_end();
}

}  // namespace ta_test
