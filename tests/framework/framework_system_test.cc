// The sample TA as a process: the test listens on the TA's "/tmp/server.sock"
// (as the manager daemon), checks the registration and then sends framed
// requests to "/tmp/{uuid}.sock" (as the daemon relaying a CA), checking the
// answers, the console lines, the hooks that ran and how the process ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hex.h"
#include "nolva_utee/ta_socket_frame.h"
#include "nolva_utee/unix_socket.h"
#include "nolva_utee/wire.h"
#include "sample_ta.h"

extern char** environ;

namespace nolva_utee {
namespace {

using test_support::ascii;
using test_support::hex;
using test_support::operator+;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const std::string kUuid(kSampleTaUuid);
// Generous: only a broken TA ever gets near it.
constexpr int kPatienceMs = 20000;

std::vector<uint8_t> framed(const std::vector<uint8_t>& record) {
  const auto n = static_cast<uint32_t>(record.size());
  return std::vector<uint8_t>{static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                              static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)} +
         record;
}

std::vector<uint8_t> framed(const TeeRequest& request) { return framed(request.encode()); }

// Reads a pipe line by line, waiting at most kPatienceMs for each piece.
class PipeReader {
 public:
  explicit PipeReader(int fd) : fd_(fd) {}
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader() { ::close(fd_); }

  // The next line without its line feed; none at the end of the stream.
  std::optional<std::string> line() {
    for (;;) {
      auto nl = buffered_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      if (!fill()) return std::nullopt;
    }
  }

  // Everything up to the end of the stream.
  std::string rest() {
    while (fill()) {
    }
    return std::exchange(buffered_, {});
  }

 private:
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kPatienceMs) <= 0) {
      ADD_FAILURE() << "the TA wrote nothing for " << kPatienceMs << " ms";
      return false;
    }
    char chunk[4096];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffered_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string buffered_;
};

// The sample TA under tee-nsrun with the test's folder as its /tmp.
class TaProcess {
 public:
  explicit TaProcess(const std::string& tmp_dir) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const std::string bind = tmp_dir + ":/tmp";
    std::vector<std::string> args = {NSRUN_BIN, "--bind", bind, "--", SAMPLE_TA_BIN};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, NSRUN_BIN, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    stdout_.emplace(out[0]);
    stderr_.emplace(err[0]);
  }
  TaProcess(const TaProcess&) = delete;
  TaProcess& operator=(const TaProcess&) = delete;
  ~TaProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  PipeReader& out() { return *stdout_; }

  // The next n lines of standard output.
  std::vector<std::string> lines(size_t n) {
    std::vector<std::string> got;
    while (got.size() < n) {
      auto line = stdout_->line();
      if (!line) break;
      got.push_back(*line);
    }
    return got;
  }

  struct Ending {
    int exit_status;  // -1 when it did not exit normally
    std::string rest_of_stdout;
    std::string stderr_text;
  };
  Ending wait_for_end() {
    Ending ending{-1, stdout_->rest(), stderr_->rest()};
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    if (WIFEXITED(status)) ending.exit_status = WEXITSTATUS(status);
    return ending;
  }

 private:
  pid_t pid_ = -1;
  std::optional<PipeReader> stdout_;
  std::optional<PipeReader> stderr_;
};

class FrameworkSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/framework-system-test-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    ta_.reset();
    registration_.reset();
    daemon_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string host_path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  std::string socket_path() const { return host_path(kUuid + ".sock"); }

  void listen_as_daemon() {
    auto listener = UnixListener::bind_owner_only(host_path("server.sock"));
    ASSERT_TRUE(listener.ok()) << listener.error().to_string();
    daemon_.emplace(std::move(*listener));
  }

  // Starts the TA, takes its registration and waits until it listens.
  void start_ta() {
    listen_as_daemon();
    ta_.emplace(dir_);
    auto connection = daemon_->accept();
    ASSERT_TRUE(connection.ok());
    std::vector<uint8_t> registration(38);
    ASSERT_TRUE(connection->read_exact(registration).ok());
    EXPECT_EQ(registration, hex("00 24") + ascii(kUuid));
    EXPECT_THAT(ta_->lines(2), ElementsAre("TA registered with UUID: " + kUuid,
                                           "TA listening on socket: \"/tmp/" + kUuid + ".sock\""));
    // The record is all the TA sends there.
    uint8_t extra;
    EXPECT_EQ(::recv(connection->fd(), &extra, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
    registration_.emplace(std::move(*connection));
  }

  // Sends bytes on a new request connection, closes its sending side and
  // returns everything the TA answered before closing.
  std::vector<uint8_t> exchange(const std::vector<uint8_t>& bytes) {
    auto connection = UnixStream::connect(socket_path());
    EXPECT_TRUE(connection.ok()) << connection.error().to_string();
    if (!connection.ok()) return {};
    EXPECT_TRUE(connection->write_all(bytes).ok());
    ::shutdown(connection->fd(), SHUT_WR);
    std::vector<uint8_t> answer;
    uint8_t chunk[4096];
    for (;;) {
      ssize_t n = ::read(connection->fd(), chunk, sizeof chunk);
      if (n <= 0) break;
      answer.insert(answer.end(), chunk, chunk + n);
    }
    return answer;
  }

  std::vector<std::string> hook_log() const {
    std::ifstream in(host_path("hooks.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::string dir_;
  std::optional<UnixListener> daemon_;
  std::optional<UnixStream> registration_;
  std::optional<TaProcess> ta_;
};

Parameters sample_params() {
  Parameters ps;
  ps[0] = Parameter{ascii("abcd"), 0, 0, ParamType::TEE_PARAM_TYPE_MEMREF_INOUT};
  ps[1] = Parameter{{}, 40, 2, ParamType::TEE_PARAM_TYPE_VALUE_INOUT};
  return ps;
}

TEST_F(FrameworkSystemTest, ServesSessionsOneConnectionAtATime) {
  ASSERT_NO_FATAL_FAILURE(start_ta());
  struct stat st {};
  ASSERT_EQ(::stat(socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  Parameters edited = sample_params();
  edited[0].buffer = ascii("dcba");
  edited[1].a = 42;
  const std::string received = "Received connection from CA";
  struct Step {
    std::string name;
    std::vector<uint8_t> sent;
    std::vector<uint8_t> answer;  // the record inside the answer frame; empty: no answer
    std::vector<std::string> lines;
  };
  const Step steps[] = {
      {"open", framed({TeeRequest::OpenSession{kUuid, 0, {}}}), hex("00 01 00"),
       {received, "Opening session with ID: 1", "Session 1 opened successfully"}},
      {"open naming another TA", framed({TeeRequest::OpenSession{"elsewhere", 7, sample_params()}}),
       hex("00 02 00"), {received, "Opening session with ID: 2", "Session 2 opened successfully"}},
      {"invoke", framed({TeeRequest::InvokeCommand{1, kSampleEdit, sample_params()}}),
       TeeResponse{TeeResponse::InvokeCommand{edited, 0}}.encode(),
       {received, "Invoking command 0 on session 1"}},
      {"invoke refused", framed({TeeRequest::InvokeCommand{2, kSampleRefuse, sample_params()}}),
       TeeResponse{TeeResponse::InvokeCommand{sample_params(), 0xFFFF0006}}.encode(),
       {received, "Invoking command 1 on session 2"}},
      {"close", framed({TeeRequest::CloseSession{1}}), hex("01 00"), {received, "Closing session with ID: 1"}},
      {"invoke after close", framed({TeeRequest::InvokeCommand{1, kSampleEdit, sample_params()}}),
       TeeResponse{TeeResponse::InvokeCommand{sample_params(), 0xFFFF0008}}.encode(),
       {received, "Invoking command 0 on session 1", "Session 1 not found"}},
      {"second close", framed({TeeRequest::CloseSession{1}}), hex("01 88 80 FC FF 0F"),
       {received, "Closing session with ID: 1", "Session 1 not found"}},
      {"close never opened", framed({TeeRequest::CloseSession{300}}), hex("01 88 80 FC FF 0F"),
       {received, "Closing session with ID: 300", "Session 300 not found"}},
      {"bytes after the record and after the frame", framed(hex("01 02 FF FF")) + hex("01 01"), hex("01 00"),
       {received, "Closing session with ID: 2"}},
      {"reserved: no answer", framed({TeeRequest::Reserved{5}}), {}, {received}},
      {"open after all that", framed({TeeRequest::OpenSession{kUuid, 0, {}}}), hex("00 03 00"),
       {received, "Opening session with ID: 3", "Session 3 opened successfully"}},
  };
  for (const Step& step : steps) {
    const auto answer = exchange(step.sent);
    EXPECT_EQ(answer, step.answer.empty() ? std::vector<uint8_t>{} : framed(step.answer)) << step.name;
    EXPECT_EQ(ta_->lines(step.lines.size()), step.lines) << step.name;
  }
  EXPECT_THAT(hook_log(), ElementsAre("open", "open", "open", "invoke 0", "invoke 1", "close", "close", "open"));
}

struct Failure {
  std::string name;
  bool open_first;              // open session 1 before sending
  std::vector<uint8_t> sent;    // on one connection, then its sending side closes
  std::string stderr_text;
};

void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

class FrameworkFailureTest : public FrameworkSystemTest, public ::testing::WithParamInterface<Failure> {};

TEST_P(FrameworkFailureTest, EndsTheTa) {
  const Failure& f = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_ta());
  if (f.open_first) {
    EXPECT_EQ(exchange(framed({TeeRequest::OpenSession{kUuid, 0, {}}})), framed(hex("00 01 00")));
    ta_->lines(3);
  }
  EXPECT_EQ(exchange(f.sent), std::vector<uint8_t>{});
  auto ending = ta_->wait_for_end();
  EXPECT_EQ(ending.exit_status, 101);
  EXPECT_EQ(ending.stderr_text, f.stderr_text);
  EXPECT_THAT(ending.rest_of_stdout, ::testing::StartsWith("Received connection from CA\n"));
}

const std::string kRunFailed = "Failed to run TA: ";

INSTANTIATE_TEST_SUITE_P(
    Frames, FrameworkFailureTest,
    ::testing::Values(
        Failure{"LengthZero", false, hex("00 00 00 00"), kRunFailed + "Hit the end of buffer, expected more data\n"},
        Failure{"NothingSent", false, {}, kRunFailed + "failed to fill whole buffer\n"},
        Failure{"EndInsideTheLength", false, hex("03 00"), kRunFailed + "failed to fill whole buffer\n"},
        Failure{"EndInsideTheRecord", false, hex("05 00 00 00 01 02"), kRunFailed + "failed to fill whole buffer\n"},
        Failure{"LengthAboveTheBound", false, hex("01 00 00 01"),
                kRunFailed + "request length 16777217 exceeds the limit of 16777216 bytes\n"},
        Failure{"UnknownRequest", false, framed(hex("04")),
                kRunFailed + std::string(to_string(WireError::UnknownVariant)) + "\n"},
        Failure{"BadUtf8", false, framed(hex("00 02 C3 28 00") + std::vector<uint8_t>(16, 0)),
                kRunFailed + "Tried to parse invalid utf-8\n"},
        Failure{"SessionThreadGivesUp", true, framed({TeeRequest::InvokeCommand{1, kSampleGiveUp, {}}}),
                "sample TA gave up\n" + kRunFailed + "receiving on an empty and disconnected channel\n"}),
    [](const auto& test) { return test.param.name; });

// Registration fails: the TA ends after its start-up hook, before it says it
// registered and before it makes its socket file.
TEST_F(FrameworkSystemTest, NoDaemonListening) {
  struct Case {
    std::string name;
    bool stale_file;
    std::string stderr_text;
  };
  const Case cases[] = {
      {"no file", false, kRunFailed + "No such file or directory (os error 2)\n"},
      {"file without listener", true, kRunFailed + "Connection refused (os error 111)\n"},
  };
  for (const Case& c : cases) {
    if (c.stale_file) {
      listen_as_daemon();
      daemon_.reset();  // the socket file stays, nobody listens
    }
    TaProcess ta(dir_);
    auto ending = ta.wait_for_end();
    EXPECT_EQ(ending.exit_status, 101) << c.name;
    EXPECT_EQ(ending.rest_of_stdout, "") << c.name;
    EXPECT_EQ(ending.stderr_text, c.stderr_text) << c.name;
    EXPECT_FALSE(std::filesystem::exists(socket_path())) << c.name;
    EXPECT_THAT(hook_log(), ElementsAre("open")) << c.name;
    std::filesystem::remove(host_path("hooks.log"));
    std::filesystem::remove(host_path("server.sock"));
  }
}

TEST_F(FrameworkSystemTest, StaleSocketFileIsReplaced) {
  {
    auto stale = UnixListener::bind_owner_only(socket_path());
    ASSERT_TRUE(stale.ok());
  }  // closed: the file stays behind, as after a TA that was killed
  ASSERT_TRUE(std::filesystem::exists(socket_path()));
  ASSERT_NO_FATAL_FAILURE(start_ta());
  EXPECT_EQ(exchange(framed({TeeRequest::OpenSession{kUuid, 0, {}}})), framed(hex("00 01 00")));
}

}  // namespace
}  // namespace nolva_utee
