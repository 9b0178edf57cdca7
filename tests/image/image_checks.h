// What the image tests check alike: a session through the image, and an
// ormel client served from start to end.
#pragma once

#include <memory>
#include <string_view>

#include "image.h"
#include "ta_client.h"

namespace image_test {

// A session with the TA of `uuid` through the image's vsock stand-in (a test
// failure, and null, when it does not open).
std::unique_ptr<TaClient> open_session(Image& image, std::string_view uuid);

// A fresh ormel session seals `text` under `key_id`, opens it back and
// closes. Use with ASSERT_NO_FATAL_FAILURE.
void expect_ormel_round_trip(Image& image, std::string_view key_id, std::string_view text);

}  // namespace image_test
