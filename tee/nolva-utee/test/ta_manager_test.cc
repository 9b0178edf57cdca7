/*
 * Drives a TAManager with a recording TA and compares three things: the answer, the printed lines
 * and the hooks that ran, with their threads. The TA's hooks write to one log shared by the whole
 * process, so the fixture and the cap test empty it before they start. Requests go in one at a
 * time from the main thread, and each waits for its answer, which keeps the order of log entries
 * fixed.
 */
#include "nolva_utee/ta_manager.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hex.h"

namespace nolva_utee {
namespace {

using test_support::ascii;
using P = ParamType;

enum Command : uint32_t {
  kEdit = 0,           // changes the parameters, succeeds
  kEditAndFail = 1,    // changes the parameters, fails with bad parameters
  kUnknownZero = 2,    // fails with the catch-all carrying 0
  kUnknownOther = 3,   // fails with the catch-all carrying 0xFFFF0012
  kGiveUp = 9,         // a fatal error: ends the session thread
};

// The thread is the one that ran the hook, noted by add() at the moment of the call.
struct Call {
  std::string hook;
  std::thread::id thread;
};

// What the test TA was asked to do, and on which thread.
class CallLog {
 public:
  // Called from the main thread for opens and from session threads for the other hooks, hence the
  // lock.
  void add(std::string hook) {
    std::lock_guard guard(lock_);
    calls_.push_back({std::move(hook), std::this_thread::get_id()});
  }
  // Hands over the entries and leaves the log empty, so a second take() returns just what was
  // added since the first.
  std::vector<Call> take() {
    std::lock_guard guard(lock_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex lock_;
  std::vector<Call> calls_;
};

// The TA's hooks are const and are given no log, so they reach it through this function. The
// static is built on first use and is shared by all managers in the process.
CallLog& call_log() {
  static CallLog log;
  return log;
}

struct RecordingTa {
  void open_session() const { call_log().add("open"); }
  void close_session() const { call_log().add("close"); }
  // Edits params in place. The manager answers with the parameters as the command left them, on
  // failure too, which is why kEditAndFail changes a slot before it returns its error.
  TaResult<> invoke_command(uint32_t command_id, Parameters& params) const {
    call_log().add("invoke " + std::to_string(command_id));
    switch (command_id) {
      case kEdit:
        // With sample_params() this turns "abc" into "cba" and 41 into 42, and gives the unused
        // slot 2 a type. edited() must make the same three changes.
        std::reverse(params[0].buffer.begin(), params[0].buffer.end());
        params[1].a += 1;
        params[2].param_type = P::TEE_PARAM_TYPE_VALUE_OUTPUT;
        return {};
      case kEditAndFail:
        params[3].buffer = ascii("partial");
        return tee_base::err(Error(Error::Code::TEE_ERROR_BAD_PARAMETERS));
      case kUnknownZero:
        return tee_base::err(Error::unknown(0));
      case kUnknownOther:
        return tee_base::err(Error::from_code(0xFFFF0012));
      case kGiveUp:
        // No return follows, since the call does not come back: the thread ends here and no answer
        // is sent.
        tee_base::fatal("test TA gave up");
      default:
        return tee_base::err(Error(Error::Code::TEE_ERROR_NOT_SUPPORTED));
    }
  }
};
// Checks the hooks' signatures at compile time, so a mismatch is reported here and not deep inside
// the TAManager template.
static_assert(TrustedApplication<RecordingTa>);

// Fills slots 0 and 1 and leaves 2 and 3 at their defaults, so that a command can show a change in
// an untouched slot.
Parameters sample_params() {
  Parameters ps;
  ps[0] = Parameter{ascii("abc"), 1, 2, P::TEE_PARAM_TYPE_MEMREF_INOUT};
  ps[1] = Parameter{{}, 41, 0, P::TEE_PARAM_TYPE_VALUE_INOUT};
  return ps;
}

// The expected result of kEdit, worked out on a copy without going through a session.
Parameters edited(Parameters ps) {
  std::reverse(ps[0].buffer.begin(), ps[0].buffer.end());
  ps[1].a += 1;
  ps[2].param_type = P::TEE_PARAM_TYPE_VALUE_OUTPUT;
  return ps;
}

// The uuid does not decide whether an open succeeds: "any" is accepted here, and so is the id of
// another TA in AConversation.
TeeRequest open_request(std::string uuid = "any") { return {TeeRequest::OpenSession{std::move(uuid), 0, {}}}; }
TeeRequest close_request(uint32_t id) { return {TeeRequest::CloseSession{id}}; }
TeeRequest invoke_request(uint32_t id, uint32_t command, Parameters ps = sample_params()) {
  return {TeeRequest::InvokeCommand{id, command, std::move(ps)}};
}

TeeResponse opened(uint32_t id) { return {TeeResponse::OpenSession{id, 0}}; }
TeeResponse closed(uint32_t status) { return {TeeResponse::CloseSession{status}}; }

// Handles one request and returns what it printed with its answer; with
// `error_line`, what it wrote to standard error goes there.
std::pair<std::string, std::optional<TeeResponse>> handle_on(TAManager<RecordingTa>& manager, TeeRequest request,
                                                             std::string* error_line = nullptr) {
  ::testing::internal::CaptureStdout();
  // Standard error is captured on request only. A caller that passes no string leaves it alone,
  // and gtest allows one capture per stream at a time.
  if (error_line != nullptr) ::testing::internal::CaptureStderr();
  auto answer = manager.handle_request(std::move(request));
  if (error_line != nullptr) *error_line = ::testing::internal::GetCapturedStderr();
  std::string printed = ::testing::internal::GetCapturedStdout();
  // A failed request also yields nullopt, the same value as a request that gets no answer. The
  // recorded failure is what tells the two apart.
  if (!answer.ok()) {
    ADD_FAILURE() << "failed: " << answer.error().to_string();
    return {printed, std::nullopt};
  }
  // The result wraps an optional, so this copies an empty answer through unchanged, as for a
  // Reserved request.
  return {printed, *answer};
}

class TAManagerTest : public ::testing::Test {
 protected:
  // Drops what earlier tests in the process logged.
  void SetUp() override { call_log().take(); }

  std::pair<std::string, std::optional<TeeResponse>> handle(TeeRequest request) {
    return handle_on(manager_, std::move(request));
  }

  // Built anew for each test, so the ids in a test start at 1 whatever ran before it.
  TAManager<RecordingTa> manager_{"9c7b6a5d-0000-4000-8000-000000000001"};
};

TEST_F(TAManagerTest, AConversation) {
  constexpr uint32_t kNotFound = 0xFFFF0008;
  // The answer expected from kEditAndFail: the sample parameters plus the slot that was written
  // before the error was returned.
  Parameters failed = sample_params();
  failed[3].buffer = ascii("partial");
  struct Step {
    std::string name;
    TeeRequest request;
    TeeResponse answer;
    std::string printed;
  };
  // The steps share one manager and build on each other: sessions 1 and 2 come from the first two,
  // and closing 1 makes the later requests to it fail. Adding or moving an open shifts the ids
  // expected after it. Requests to an unknown id get their parameters back unchanged with the
  // not-found code. The catch-all carrying 0 shows that an error can reach the caller as status 0.
  const Step steps[] = {
      {"open", open_request(), {TeeResponse::OpenSession{1, 0}},
       "Opening session with ID: 1\nSession 1 opened successfully\n"},
      {"open naming another TA", open_request("1d9f033e-0d88-474c-8193-bd54270069c1"),
       {TeeResponse::OpenSession{2, 0}}, "Opening session with ID: 2\nSession 2 opened successfully\n"},
      {"invoke", invoke_request(1, kEdit), {TeeResponse::InvokeCommand{edited(sample_params()), 0}},
       "Invoking command 0 on session 1\n"},
      {"invoke that fails", invoke_request(1, kEditAndFail), {TeeResponse::InvokeCommand{failed, 0xFFFF0006}},
       "Invoking command 1 on session 1\n"},
      {"catch-all 0", invoke_request(2, kUnknownZero), {TeeResponse::InvokeCommand{sample_params(), 0}},
       "Invoking command 2 on session 2\n"},
      {"catch-all other", invoke_request(2, kUnknownOther),
       {TeeResponse::InvokeCommand{sample_params(), 0xFFFF0012}}, "Invoking command 3 on session 2\n"},
      {"close", close_request(1), {TeeResponse::CloseSession{0}}, "Closing session with ID: 1\n"},
      {"invoke after close", invoke_request(1, kEdit), {TeeResponse::InvokeCommand{sample_params(), kNotFound}},
       "Invoking command 0 on session 1\nSession 1 not found\n"},
      {"second close", close_request(1), {TeeResponse::CloseSession{kNotFound}},
       "Closing session with ID: 1\nSession 1 not found\n"},
      {"close never opened", close_request(77), {TeeResponse::CloseSession{kNotFound}},
       "Closing session with ID: 77\nSession 77 not found\n"},
      {"invoke never opened", invoke_request(0, 5), {TeeResponse::InvokeCommand{sample_params(), kNotFound}},
       "Invoking command 5 on session 0\nSession 0 not found\n"},
      {"ids are not given out again", open_request(), {TeeResponse::OpenSession{3, 0}},
       "Opening session with ID: 3\nSession 3 opened successfully\n"},
  };
  for (const Step& step : steps) {
    auto [printed, answer] = handle(step.request);
    EXPECT_EQ(answer, step.answer) << step.name;
    EXPECT_EQ(printed, step.printed) << step.name;
  }

  // The open hook runs on the thread that calls the manager, while invoke and close run on a
  // session's own thread.
  const auto main_thread = std::this_thread::get_id();
  std::vector<std::string> hooks;
  std::thread::id session_one;
  for (const Call& call : call_log().take()) {
    hooks.push_back(call.hook);
    if (call.hook == "open") {
      EXPECT_EQ(call.thread, main_thread);
    } else {
      EXPECT_NE(call.thread, main_thread) << call.hook;
    }
  }
  // Twelve steps leave eight calls. The four requests to closed or never opened ids are answered
  // by the manager and do not reach the TA.
  EXPECT_THAT(hooks, ::testing::ElementsAre("open", "open", "invoke 0", "invoke 1", "invoke 2", "invoke 3",
                                            "close", "open"));
}

TEST_F(TAManagerTest, EachSessionHasItsOwnThread) {
  ASSERT_EQ(manager_.handle_open_session(), opened(1));
  ASSERT_EQ(manager_.handle_open_session(), opened(2));
  // Drops the two opens, so that index 0 below is the first invoke.
  call_log().take();
  // Indexes 0 and 2 belong to session 1, indexes 1 and 3 to session 2. The close of session 1
  // becomes index 4 and must run on the thread of index 0.
  for (uint32_t id : {1u, 2u, 1u, 2u}) ASSERT_TRUE(manager_.handle_request(invoke_request(id, kEdit)).ok());
  ASSERT_TRUE(manager_.handle_request(close_request(1)).ok());
  auto calls = call_log().take();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].thread, calls[2].thread);
  EXPECT_EQ(calls[1].thread, calls[3].thread);
  EXPECT_NE(calls[0].thread, calls[1].thread);
  EXPECT_EQ(calls[4].hook, "close");
  EXPECT_EQ(calls[4].thread, calls[0].thread);
}

TEST_F(TAManagerTest, IdsWrapAfterTheLargest) {
  // Starts at the largest uint32_t, so the first open takes that id and the counter wraps to 0 for
  // the second without 4294967295 opens.
  manager_.set_next_session_id(4294967295u);
  auto [first, a] = handle(open_request());
  auto [second, b] = handle(open_request());
  EXPECT_EQ(a, opened(4294967295u));
  EXPECT_EQ(first, "Opening session with ID: 4294967295\nSession 4294967295 opened successfully\n");
  EXPECT_EQ(b, opened(0));
  EXPECT_EQ(second, "Opening session with ID: 0\nSession 0 opened successfully\n");
  // Id 0 is an ordinary session here and closes with success. A refused open also answers with id
  // 0, but with a nonzero status.
  auto [printed, answer] = handle(close_request(0));
  EXPECT_EQ(answer, closed(0));
}

// Nothing is printed, no hook runs and no id is used up: the open that follows still gets 1.
TEST_F(TAManagerTest, ReservedRequestGetsNoAnswer) {
  auto [printed, answer] = handle({TeeRequest::Reserved{7}});
  EXPECT_EQ(answer, std::nullopt);
  EXPECT_EQ(printed, "");
  EXPECT_TRUE(call_log().take().empty());
  auto [later, reopened] = handle(open_request());
  EXPECT_EQ(reopened, opened(1));
}

// A fatal error ends only the session thread; what it held is released, so
// the main thread's wait for the answer fails instead of hanging.
TEST_F(TAManagerTest, FatalErrorOnASessionThread) {
  ASSERT_TRUE(manager_.handle_request(open_request()).ok());
  ::testing::internal::CaptureStderr();
  // The session thread writes its message before the wait here ends, so the captured text can be
  // compared straight after the call.
  auto answer = manager_.handle_request(invoke_request(1, kGiveUp));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "test TA gave up\n");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().to_string(), "receiving on an empty and disconnected channel");
  // The session's entry is still there, its thread gone: depending on how
  // far that thread's end has come, the message is refused or dropped.
  auto again = manager_.handle_request(invoke_request(1, kEdit));
  // Both outcomes are failures of the request itself, not an answer with an error status, so the
  // test accepts either text.
  ASSERT_FALSE(again.ok());
  EXPECT_THAT(again.error().to_string(), ::testing::AnyOf("sending on a disconnected channel",
                                                          "receiving on an empty and disconnected channel"));
}

// At the cap an open is refused with an error code and opens nothing; the
// sessions already open keep working, and closing one frees its place.
TEST(SessionCapTest, RefusesOpensPastTheCapUntilASessionCloses) {
  // A plain TEST has no fixture to empty the log, so it is done here.
  call_log().take();
  TAManager<RecordingTa> manager("9c7b6a5d-0000-4000-8000-000000000003", ManagerSettings{.max_sessions = 2});
  constexpr uint32_t kBusy = 0xFFFF000D;
  const std::string kRefusedLine = "Session refused: 2 sessions are open, the most this TA holds\n";
  struct Step {
    std::string name;
    TeeRequest request;
    TeeResponse answer;
    std::string printed;
    std::string error_line;
  };
  // A refused open uses up no id and prints nothing to standard output: after two refusals the
  // next successful open gets 3. This differs from a thread that fails to start, where the id has
  // already been taken. Closing session 2 makes room for exactly one open, and the one after that
  // is refused again.
  const Step steps[] = {
      {"first", open_request(), opened(1), "Opening session with ID: 1\nSession 1 opened successfully\n", ""},
      {"second", open_request(), opened(2), "Opening session with ID: 2\nSession 2 opened successfully\n", ""},
      {"past the cap", open_request(), {TeeResponse::OpenSession{0, kBusy}}, "", kRefusedLine},
      {"again", open_request(), {TeeResponse::OpenSession{0, kBusy}}, "", kRefusedLine},
      {"an open session still works", invoke_request(1, kEdit),
       {TeeResponse::InvokeCommand{edited(sample_params()), 0}}, "Invoking command 0 on session 1\n", ""},
      {"close one", close_request(2), closed(0), "Closing session with ID: 2\n", ""},
      {"its place is free", open_request(), opened(3),
       "Opening session with ID: 3\nSession 3 opened successfully\n", ""},
      {"full again", open_request(), {TeeResponse::OpenSession{0, kBusy}}, "", kRefusedLine},
  };
  for (const Step& step : steps) {
    std::string error_line;
    auto [printed, answer] = handle_on(manager, step.request, &error_line);
    // Stops the test when there is no answer, because the next line dereferences it.
    ASSERT_TRUE(answer.has_value()) << step.name;
    EXPECT_EQ(*answer, step.answer) << step.name;
    EXPECT_EQ(printed, step.printed) << step.name;
    EXPECT_EQ(error_line, step.error_line) << step.name;
  }
  // Sessions 1 and 3 are left; the three refusals added nothing to the count.
  EXPECT_EQ(manager.open_sessions(), 2u);
  std::vector<std::string> hooks;
  for (const Call& call : call_log().take()) hooks.push_back(call.hook);
  // The refused opens do not appear, so the cap is checked before the TA's open hook is called.
  EXPECT_THAT(hooks, ::testing::ElementsAre("open", "open", "invoke 0", "close", "open"));
}

}  // namespace
}  // namespace nolva_utee
