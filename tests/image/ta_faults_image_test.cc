// The whole image under teeboot, tried by a client whose request ormel
// answers with a reply gantrel may refuse to relay (an encryption whose
// request is exactly 1 MiB): whether gantrel relays it or closes ormel's
// connection unread, ormel goes on running, and fresh clients of both TAs
// are served.
#include <signal.h>

#include <iostream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "image.h"
#include "image_checks.h"
#include "ormel/ta.h"
#include "scratch_dir.h"
#include "ta_client.h"
#include "taslin/ta.h"

namespace image_test {
namespace {

using ta_test::ScratchDir;

void expect_fresh_clients_served(Image& image) {
  ASSERT_NO_FATAL_FAILURE(expect_ormel_round_trip(image, "fresh", "hi"));

  auto taslin_session = open_session(image, taslin::kTaslinUuid);
  ASSERT_TRUE(taslin_session);
  TaslinClient taslin(*taslin_session);
  auto generated = taslin.generate("fresh");
  ASSERT_TRUE(generated) << generated.error();
  ASSERT_EQ(generated->status, 0u);
  const Bytes auth(generated->bytes.begin(), generated->bytes.begin() + TaslinClient::kAuthSize);
  auto box_sealed = taslin.encrypt("fresh", bytes_of("hi"));
  ASSERT_TRUE(box_sealed) << box_sealed.error();
  auto box_opened = taslin.decrypt("fresh", auth, box_sealed->bytes);
  ASSERT_TRUE(box_opened) << box_opened.error();
  EXPECT_EQ(box_opened->bytes, bytes_of("hi"));
  EXPECT_TRUE(taslin_session->close());
}

TEST(TaFaultsImageTest, OrmelOutlivesAReplyThatCannotBeRelayed) {
  ScratchDir tmp, storage;
  Image image(tmp.path(), storage.path());
  ASSERT_TRUE(image.wait_until_ready());
  const pid_t ormel_pid = image.pid_of(kOrmelPath);

  {
    auto session = open_session(image, ormel::kOrmelUuid);
    ASSERT_TRUE(session);
    // The request: 02 01 00, p0 (key id "k": 5 bytes), p1 (3 length bytes,
    // the data, 3 more), p2 and p3 (4 each): exactly 1 MiB for this data.
    const size_t data_size = (1u << 20) - 3 - 5 - 6 - 8;
    auto sealed = OrmelClient(*session).encrypt("k", Bytes(data_size, 0x41));
    if (sealed) {  // relayed whole, or else the connection ended
      EXPECT_EQ(sealed->status, 0u);
    }
  }
  EXPECT_EQ(::kill(ormel_pid, 0), 0) << "ormel has ended";
  expect_fresh_clients_served(image);
  EXPECT_EQ(image.pid_of(kOrmelPath), ormel_pid);
  EXPECT_EQ(::kill(ormel_pid, 0), 0);
  const auto errors = image.console().lines(Stream::Err);
  EXPECT_THAT(errors, ::testing::Not(::testing::Contains(::testing::HasSubstr("Failed to run TA"))));
  for (const auto& line : errors) std::cout << "  console: " << line << "\n";
}

}  // namespace
}  // namespace image_test
