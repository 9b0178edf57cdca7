/*
 * Runs a TAManager whose start_thread setting throws on its first call, to check what an open
 * leaves behind when its session thread cannot start. The refusal, a request to the refused id, a
 * second open and its close go through the same manager in that order.
 */
#include <cerrno>
#include <system_error>

#include <gtest/gtest.h>

#include "nolva_utee/ta_manager.h"

namespace nolva_utee {
namespace {

struct QuietTa {
  void open_session() const {}
  void close_session() const {}
  TaResult<> invoke_command(uint32_t, Parameters&) const { return {}; }
};

// A session whose thread cannot start is refused with an error code, and
// nothing is left of it: the TA goes on and its next session opens.
TEST(SpawnFailureTest, TheOpenIsAnsweredWithAnErrorAndTheTaGoesOn) {
  // The test is taken before the decrement: the first start sees 1 and throws, the second sees 0
  // and gets a real thread.
  int refusals = 1;
  ManagerSettings settings;
  settings.start_thread = [&refusals](std::function<void()> body) {
    if (refusals-- > 0) throw std::system_error(EAGAIN, std::generic_category());
    std::thread(std::move(body)).detach();
  };
  TAManager<QuietTa> manager("9c7b6a5d-0000-4000-8000-000000000002", settings);

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const TeeResponse refused = manager.handle_open_session();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Session 1 refused: failed to spawn thread: Resource temporarily unavailable (os error 11)\n");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Opening session with ID: 1\n");
  EXPECT_EQ(refused, (TeeResponse{TeeResponse::OpenSession{0, 0xFFFF000C}}));
  EXPECT_EQ(manager.open_sessions(), 0u);

  // Id 1 was printed but has no entry, so invoking on it answers not found. The id is used up all
  // the same: the next open gets 2.
  auto invoked = manager.handle_request({TeeRequest::InvokeCommand{1, 0, {}}});
  ASSERT_TRUE(invoked.ok());
  EXPECT_EQ(std::get<TeeResponse::InvokeCommand>((*invoked)->v).status, 0xFFFF0008u);
  EXPECT_EQ(manager.handle_open_session(), (TeeResponse{TeeResponse::OpenSession{2, 0}}));
  auto closed = manager.handle_request({TeeRequest::CloseSession{2}});
  ASSERT_TRUE(closed.ok());
  EXPECT_EQ(*closed, (TeeResponse{TeeResponse::CloseSession{0}}));
}

}  // namespace
}  // namespace nolva_utee
