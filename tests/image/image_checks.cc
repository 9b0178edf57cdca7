/*
 * Opens sessions for the image tests and sends one encrypt and decrypt through ormel, with
 * failures reported through gtest.
 */
#include "image_checks.h"

#include <utility>

#include <gtest/gtest.h>

#include "ormel/ta.h"

namespace image_test {

std::unique_ptr<TaClient> open_session(Image& image, std::string_view uuid) {
  auto client = TaClient::open(image.vsock_path(), uuid);
  EXPECT_TRUE(client) << client.error();
  return client ? std::move(client).value() : nullptr;
}

void expect_ormel_round_trip(Image& image, std::string_view key_id, std::string_view text) {
  auto session = open_session(image, ormel::kOrmelUuid);
  ASSERT_TRUE(session);
  OrmelClient ormel(*session);
  auto sealed = ormel.encrypt(key_id, bytes_of(text));
  ASSERT_TRUE(sealed) << sealed.error();
  ASSERT_EQ(sealed->status, 0u);
  auto opened = ormel.decrypt(key_id, sealed->bytes);
  ASSERT_TRUE(opened) << opened.error();
  // A refused decrypt leaves its bytes empty, so for a text that is not empty this comparison
  // catches that too.
  EXPECT_EQ(opened->bytes, bytes_of(text));
  EXPECT_TRUE(session->close());
}

}  // namespace image_test
