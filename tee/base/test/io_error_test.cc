#include "tee/io_error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace {

TEST(IoError, DisplayTexts) {
  EXPECT_EQ(tee_base::IoError::from_errno(ECONNREFUSED).to_string(), "Connection refused (os error 111)");
  EXPECT_EQ(tee_base::IoError::with_message(tee_base::IoErrorKind::UnexpectedEof, "failed to fill whole buffer")
                .to_string(),
            "failed to fill whole buffer");
  EXPECT_EQ(tee_base::IoError::from_kind(tee_base::IoErrorKind::UnexpectedEof).to_string(),
            "unexpected end of file");
}

TEST(IoError, KindFollowsErrno) {
  struct Case { int errnum; tee_base::IoErrorKind kind; };
  for (auto c : {Case{ECONNRESET, tee_base::IoErrorKind::ConnectionReset},
                 Case{EPIPE, tee_base::IoErrorKind::BrokenPipe},
                 Case{ENOTCONN, tee_base::IoErrorKind::NotConnected},
                 Case{EINTR, tee_base::IoErrorKind::Interrupted},
                 Case{EIO, tee_base::IoErrorKind::Other}}) {
    EXPECT_EQ(tee_base::IoError::from_errno(c.errnum).kind(), c.kind) << c.errnum;
    EXPECT_EQ(tee_base::IoError::from_errno(c.errnum).raw_os_error(), c.errnum);
  }
}

}  // namespace
