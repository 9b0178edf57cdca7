#include "tee/io_error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace {

TEST(IoError, DisplayTexts) {
  EXPECT_EQ(tee::IoError::from_errno(ECONNREFUSED).to_string(), "Connection refused (os error 111)");
  EXPECT_EQ(tee::IoError::with_message(tee::IoErrorKind::UnexpectedEof, "failed to fill whole buffer")
                .to_string(),
            "failed to fill whole buffer");
  EXPECT_EQ(tee::IoError::from_kind(tee::IoErrorKind::UnexpectedEof).to_string(),
            "unexpected end of file");
}

TEST(IoError, KindFollowsErrno) {
  struct Case { int errnum; tee::IoErrorKind kind; };
  for (auto c : {Case{ECONNRESET, tee::IoErrorKind::ConnectionReset},
                 Case{EPIPE, tee::IoErrorKind::BrokenPipe},
                 Case{ENOTCONN, tee::IoErrorKind::NotConnected},
                 Case{EINTR, tee::IoErrorKind::Interrupted},
                 Case{EIO, tee::IoErrorKind::Other}}) {
    EXPECT_EQ(tee::IoError::from_errno(c.errnum).kind(), c.kind) << c.errnum;
    EXPECT_EQ(tee::IoError::from_errno(c.errnum).raw_os_error(), c.errnum);
  }
}

}  // namespace
