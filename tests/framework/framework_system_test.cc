// The sample TA as a process: the test listens on the TA's "/tmp/server.sock"
// (as the manager daemon), checks the registration and then sends framed
// requests to "/tmp/{uuid}.sock" (as the daemon relaying a CA), checking the
// answers, the console lines, the hooks that ran and how the process ends.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hex.h"
#include "nolva_utee/unix_socket.h"
#include "nolva_utee/wire.h"
#include "sample_ta.h"
#include "ta_harness.h"

namespace nolva_utee {
namespace {

using test_support::ascii;
using test_support::hex;
using test_support::operator+;
using ta_test::framed;
using ::testing::ElementsAre;

const std::string kUuid(kSampleTaUuid);

class FrameworkSystemTest : public ::testing::Test {
 protected:
  // The test's view of the TA's "/tmp/{uuid}.sock": the scratch folder stands in for "/tmp".
  std::string socket_path() const { return dir_ / (kUuid + ".sock"); }

  // Reads the log afresh at each call, one entry per hook that ran. A log that does not exist
  // yields an empty list, not an error.
  std::vector<std::string> hook_log() const {
    std::ifstream in(dir_ / "hooks.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Must stay declared before ta_, which is built from its path; members are destroyed in reverse,
  // so the harness goes before the folder does.
  ta_test::ScratchDir dir_{"framework-system-test"};
  ta_test::TaHarness ta_{NSRUN_BIN, SAMPLE_TA_BIN, kUuid, dir_.path()};
};

// One memory and one value parameter; the other slots keep their defaults. Requests that are
// refused must return exactly this set.
Parameters sample_params() {
  Parameters ps;
  ps[0] = Parameter{ascii("abcd"), 0, 0, ParamType::TEE_PARAM_TYPE_MEMREF_INOUT};
  ps[1] = Parameter{{}, 40, 2, ParamType::TEE_PARAM_TYPE_VALUE_INOUT};
  return ps;
}

TEST_F(FrameworkSystemTest, ServesSessionsOneConnectionAtATime) {
  // A fatal failure inside start() only leaves start() itself; the macro ends the test as well.
  ASSERT_NO_FATAL_FAILURE(ta_.start());
  struct stat st {};
  ASSERT_EQ(::stat(socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file-type bits. 0600 lets only the owner connect.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // What kSampleEdit is expected to answer: "abcd" comes back as "dcba" and a as 42, all else
  // unchanged.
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
  // The steps share one TA, so their order matters: session numbers count up from 1 and are not
  // reused, which is why the last open gets 3 after 1 and 2 are closed. In the answers the first
  // byte is the kind, and numbers are sent in groups of seven bits, lowest first: "88 80 FC FF 0F"
  // is 0xFFFF0008, the code for an unknown session.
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
    // Each exchange is a connection of its own, so the sessions have to outlive the connection
    // that opened them.
    const auto answer = ta_.exchange(step.sent);
    // No answer means no bytes at all; framed() of an empty record would still hold a length.
    EXPECT_EQ(answer, step.answer.empty() ? std::vector<uint8_t>{} : framed(step.answer)) << step.name;
    EXPECT_EQ(ta_.process().lines(step.lines.size()), step.lines) << step.name;
  }
  // The first "open" comes from the TA's start-up, the next two from sessions 1 and 2. The invoke
  // and the closes on unknown sessions leave no entry: they are refused before a hook runs.
  EXPECT_THAT(hook_log(), ElementsAre("open", "open", "open", "invoke 0", "invoke 1", "close", "close", "open"));
}

const std::string kDropped = "Request connection closed unserved: ";

struct Dropped {
  std::string name;
  std::vector<uint8_t> sent;  // on one connection, then its sending side closes
  std::string error_line;
};

void PrintTo(const Dropped& d, std::ostream* os) { *os << d.name; }

class FrameworkDropTest : public FrameworkSystemTest, public ::testing::WithParamInterface<Dropped> {};

// A connection that fails is closed with a line on standard error; the TA
// serves the next one.
TEST_P(FrameworkDropTest, ClosesOnlyThatConnection) {
  const Dropped& d = GetParam();
  ASSERT_NO_FATAL_FAILURE(ta_.start());
  EXPECT_EQ(ta_.exchange(d.sent), std::vector<uint8_t>{});
  EXPECT_EQ(ta_.process().err().line(), kDropped + d.error_line);
  EXPECT_EQ(ta_.process().lines(1), std::vector<std::string>{"Received connection from CA"});
  EXPECT_EQ(ta_.open_session(), 1u);
  EXPECT_EQ(ta_.process().err().available(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Frames, FrameworkDropTest,
    ::testing::Values(
        Dropped{"LengthZero", hex("00 00 00 00"), "Hit the end of buffer, expected more data"},
        Dropped{"NothingSent", {}, "failed to fill whole buffer"},
        Dropped{"EndInsideTheLength", hex("03 00"), "failed to fill whole buffer"},
        Dropped{"EndInsideTheRecord", hex("05 00 00 00 01 02"), "failed to fill whole buffer"},
        Dropped{"LengthAboveTheBound", hex("01 00 00 01"),
                "request length 16777217 exceeds the limit of 16777216 bytes"},
        Dropped{"UnknownRequest", framed(hex("04")), std::string(to_string(WireError::UnknownVariant))},
        Dropped{"BadUtf8", framed(hex("00 02 C3 28 00") + std::vector<uint8_t>(16, 0)),
                "Tried to parse invalid utf-8"}),
    [](const auto& test) { return test.param.name; });

// Whether the TA has closed its side: a read sees the end of the stream.
bool closed_by_ta(UnixStream& connection) {
  uint8_t byte;
  return ::read(connection.fd(), &byte, 1) == 0;
}

// Peers that send part of a frame or nothing hold up nobody: the TA serves
// others meanwhile and drops them once their time is up.
TEST_F(FrameworkSystemTest, SlowPeersAreDroppedAfterTheTimeLimitWhileOthersAreServed) {
  ASSERT_NO_FATAL_FAILURE(ta_.start());
  UnixStream silent = ta_.connect_as_ca().value();
  UnixStream half = ta_.connect_as_ca().value();
  const auto frame = framed({TeeRequest::OpenSession{kUuid, 0, {}}});
  ASSERT_TRUE(half.write_all(std::span(frame).first(6)).ok());
  EXPECT_EQ(ta_.process().lines(2), (std::vector<std::string>{"Received connection from CA", "Received connection from CA"}));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ta_.open_session(), 1u);  // while both are connected
  EXPECT_EQ(ta_.process().err().line(), kDropped + "no whole request frame within the time limit");
  EXPECT_EQ(ta_.process().err().line(), kDropped + "no whole request frame within the time limit");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kSampleTaTimeLimitMs) / 2);
  EXPECT_TRUE(closed_by_ta(silent));
  EXPECT_TRUE(closed_by_ta(half));
  EXPECT_EQ(ta_.open_session(), 2u);
}

// An answer the peer does not take: it goes away before reading (the write
// fails) or stays without reading (the write runs out of time). Only that
// connection ends; the session stays open.
TEST_F(FrameworkSystemTest, AnAnswerThatIsNotTakenEndsOnlyItsConnection) {
  ASSERT_NO_FATAL_FAILURE(ta_.start());
  ASSERT_EQ(ta_.open_session(), 1u);
  Parameters big;
  big[0] = Parameter{std::vector<uint8_t>(4 << 20, 0x5A), 0, 0, ParamType::TEE_PARAM_TYPE_MEMREF_INOUT};
  const auto frame = framed({TeeRequest::InvokeCommand{1, kSampleEdit, big}});
  struct Case {
    std::string name;
    bool hang_up;
    std::vector<std::string> error_lines;
  };
  const Case cases[] = {
      {"gone", true, {kDropped + "Broken pipe (os error 32)", kDropped + "Connection reset by peer (os error 104)"}},
      {"not reading", false, {kDropped + "the connection's time limit has passed"}},
  };
  for (const Case& c : cases) {
    UnixStream peer = ta_.connect_as_ca().value();
    ASSERT_TRUE(peer.write_all(frame).ok()) << c.name;
    EXPECT_EQ(ta_.process().lines(2),
              (std::vector<std::string>{"Received connection from CA", "Invoking command 0 on session 1"}))
        << c.name;
    if (c.hang_up) peer = UnixStream(tee_base::UniqueFd());
    EXPECT_THAT(c.error_lines, ::testing::Contains(ta_.process().err().line().value_or(""))) << c.name;
  }
  EXPECT_EQ(ta_.request({TeeRequest::CloseSession{1}}), (TeeResponse{TeeResponse::CloseSession{0}}));
}

// A session thread that ends inside a command is not one connection's
// failure: the TA ends.
TEST_F(FrameworkSystemTest, ASessionThreadThatGivesUpEndsTheTa) {
  ASSERT_NO_FATAL_FAILURE(ta_.start());
  ASSERT_EQ(ta_.open_session(), 1u);
  EXPECT_EQ(ta_.exchange(framed({TeeRequest::InvokeCommand{1, kSampleGiveUp, {}}})), std::vector<uint8_t>{});
  auto ending = ta_.process().wait_for_end();
  EXPECT_EQ(ending.exit_status, 101);
  EXPECT_EQ(ending.stderr_text, "sample TA gave up\nFailed to run TA: receiving on an empty and disconnected channel\n");
  EXPECT_THAT(ending.rest_of_stdout, ::testing::StartsWith("Received connection from CA\n"));
}

const std::string kRunFailed = "Failed to run TA: ";

// Registration fails: the TA ends after its start-up hook, before it says it
// registered and before it makes its socket file.
TEST_F(FrameworkSystemTest, NoDaemonListening) {
  struct Case {
    std::string name;
    bool stale_file;
    std::string stderr_text;
  };
  // Connecting to a missing path gives ENOENT (2), to a socket file that nobody listens on
  // ECONNREFUSED (111).
  const Case cases[] = {
      {"no file", false, kRunFailed + "No such file or directory (os error 2)\n"},
      {"file without listener", true, kRunFailed + "Connection refused (os error 111)\n"},
  };
  for (const Case& c : cases) {
    if (c.stale_file) {
      auto daemon = UnixListener::bind_owner_only(dir_ / "server.sock");
      ASSERT_TRUE(daemon.ok()) << daemon.error().to_string();
    }  // closed: the socket file stays, nobody listens
    auto ending = ta_.run_without_daemon();
    EXPECT_EQ(ending.exit_status, 101) << c.name;
    EXPECT_EQ(ending.rest_of_stdout, "") << c.name;
    EXPECT_EQ(ending.stderr_text, c.stderr_text) << c.name;
    EXPECT_FALSE(std::filesystem::exists(socket_path())) << c.name;
    // Exactly one entry, from start-up: no session was ever opened.
    EXPECT_THAT(hook_log(), ElementsAre("open")) << c.name;
    // The cases share one folder, so a log left here could add its entry to the next case.
    // Removing a file that does not exist, as server.sock in the first case, is no error.
    std::filesystem::remove(dir_ / "hooks.log");
    std::filesystem::remove(dir_ / "server.sock");
  }
}

// bind() fails with EADDRINUSE on a path that already exists, so the TA can only start here if it
// removes the old file first.
TEST_F(FrameworkSystemTest, StaleSocketFileIsReplaced) {
  {
    auto stale = UnixListener::bind_owner_only(socket_path());
    ASSERT_TRUE(stale.ok());
  }  // closed: the file stays behind, as after a TA that was killed
  ASSERT_TRUE(std::filesystem::exists(socket_path()));
  ASSERT_NO_FATAL_FAILURE(ta_.start());
  // The old file alone would satisfy an existence check; an answer shows that the new listener is
  // behind the path.
  EXPECT_EQ(ta_.exchange(framed({TeeRequest::OpenSession{kUuid, 0, {}}})), framed(hex("00 01 00")));
}

}  // namespace
}  // namespace nolva_utee
