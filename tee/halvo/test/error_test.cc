/*
 * Checks, for an error from each factory used here, the text it displays and the kind and text it
 * has once converted to an IoError. The display puts a category in front, which the conversion
 * drops: "Config error: bad size" becomes "bad size" with kind InvalidInput.
 */
#include "halvo/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace halvo::error {
namespace {

using tee_base::IoErrorKind;

TEST(HalvoError, DisplayAndConversionToIoError) {
  // The expected texts below spell out the system's message and number for EBADF, which is 9.
  const auto io = tee_base::IoError::from_errno(EBADF);
  struct Case {
    HalvoError error;
    const char* display;
    IoErrorKind io_kind;
    std::string io_text;
  };
  const Case cases[] = {
      {HalvoError::connection("refused"), "Connection error: refused", IoErrorKind::ConnectionRefused, "refused"},
      {HalvoError::transport("Pellis not connected"), "Transport error: Pellis not connected",
       IoErrorKind::InvalidData, "Pellis not connected"},
      {HalvoError::config("bad size"), "Config error: bad size", IoErrorKind::InvalidInput, "bad size"},
      {HalvoError::io(io), "IO error: Bad file descriptor (os error 9)", IoErrorKind::Other,
       "Bad file descriptor (os error 9)"},
      {HalvoError::other("Pellis recv error: Unexpected end of file"),
       "Error: Pellis recv error: Unexpected end of file", IoErrorKind::Other,
       "Pellis recv error: Unexpected end of file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.to_string(), c.display);
    auto converted = c.error.to_io_error();
    EXPECT_EQ(converted.kind(), c.io_kind);
    EXPECT_EQ(converted.to_string(), c.io_text);
  }
  // The table compares only kind and text; this compares the whole error.
  EXPECT_EQ(HalvoError::io(io).to_io_error(), io);  // the carried error itself
}

}  // namespace
}  // namespace halvo::error
