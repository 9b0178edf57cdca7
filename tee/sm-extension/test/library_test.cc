// The library builds from the pinned source with our configuration.
#include <mbedtls/version.h>
#include <mbedtls/config.h>
#include <mbedtls/md.h>
#include <mbedtls/threading.h>

#include <array>
#include <string_view>

#include <gtest/gtest.h>

namespace {

// Checks at compile time that the headers have the expected version and threading options, then at
// run time that the linked library can hash. The version number packs one byte each for major,
// minor and patch, so 0x1C is 28.
static_assert(MBEDTLS_VERSION_NUMBER == 0x021C0300, "mbedtls 2.28.3");

#if !defined(MBEDTLS_THREADING_C) || !defined(MBEDTLS_THREADING_PTHREAD)
#error "the configuration header must turn on pthread threading"
#endif

TEST(Library, Sha256ThroughTheMdLayer) {
  constexpr std::string_view input = "abc";
  std::array<unsigned char, 32> digest{};
  // The result is null when SHA-256 is not compiled into the library.
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(mbedtls_md(info, reinterpret_cast<const unsigned char*>(input.data()), input.size(),
                       digest.data()),
            0);
  EXPECT_EQ(digest[0], 0xba);
  EXPECT_EQ(digest[31], 0xad);
}

}  // namespace
