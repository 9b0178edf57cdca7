/*
 * Checks how records travel over a Unix stream, as a four-byte length with the low byte first and
 * then the record, and how the sockets under them are made. The frame tests use a connected pair
 * of sockets and play the other side themselves. The listener tests use a socket file in a scratch
 * directory.
 */
#include "nolva_utee/ta_socket_frame.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "hex.h"
#include "scratch_dir.h"

namespace nolva_utee {
namespace {

using test_support::hex;

struct StreamPair {
  UnixStream ours;
  UnixStream peer;
};

// Uses EXPECT because gtest's ASSERT macros need a function returning void. Each descriptor goes
// straight into an owner that closes it.
StreamPair stream_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {UnixStream(tee_base::UniqueFd(fds[0])), UnixStream(tee_base::UniqueFd(fds[1]))};
}

TEST(TASocketFrame, ReadFrame) {
  struct Case {
    std::string name;
    std::vector<uint8_t> sent;  // then the peer closes
    uint32_t bound;
    std::optional<std::vector<uint8_t>> record;
    std::string error;
  };
  // A record of nullopt means that read_frame must fail with the given text, while an empty vector
  // is a valid frame of length 0. The bytes 01 00 00 01 read low byte first give 0x01000001 =
  // 16777217, one above the limit. A length equal to the bound is still accepted.
  const Case cases[] = {
      {"one record", hex("03 00 00 00 01 AC 02"), MAX_REQUEST_LEN, hex("01 AC 02"), ""},
      {"bytes after the frame are left", hex("02 00 00 00 03 2A 99 99"), MAX_REQUEST_LEN, hex("03 2A"), ""},
      {"length 0", hex("00 00 00 00"), MAX_REQUEST_LEN, std::vector<uint8_t>{}, ""},
      {"length at the bound", hex("04 00 00 00 01 02 03 04"), 4, hex("01 02 03 04"), ""},
      {"nothing sent", {}, MAX_REQUEST_LEN, std::nullopt, "failed to fill whole buffer"},
      {"end inside the length", hex("03 00"), MAX_REQUEST_LEN, std::nullopt, "failed to fill whole buffer"},
      {"end inside the record", hex("05 00 00 00 01 02"), MAX_REQUEST_LEN, std::nullopt,
       "failed to fill whole buffer"},
      {"above the bound", hex("05 00 00 00 01 02 03 04 05"), 4, std::nullopt,
       "request length 5 exceeds the limit of 4 bytes"},
      {"above MAX_REQUEST_LEN", hex("01 00 00 01"), MAX_REQUEST_LEN, std::nullopt,
       "request length 16777217 exceeds the limit of 16777216 bytes"},
      {"largest length", hex("FF FF FF FF"), MAX_REQUEST_LEN, std::nullopt,
       "request length 4294967295 exceeds the limit of 16777216 bytes"},
  };
  for (const Case& c : cases) {
    auto [ours, peer] = stream_pair();
    // These few bytes fit in the socket's buffer, so the write returns with nobody reading yet.
    // Closing the peer next makes a short frame end in an error; with the peer open, read_frame
    // would wait for the rest.
    ASSERT_TRUE(peer.write_all(c.sent).ok());
    { UnixStream closing = std::move(peer); }
    auto frame = read_frame(ours, c.bound);
    if (c.record) {
      ASSERT_TRUE(frame.ok()) << c.name << ": " << frame.error().to_string();
      EXPECT_EQ(*frame, *c.record) << c.name;
    } else {
      ASSERT_FALSE(frame.ok()) << c.name;
      EXPECT_EQ(frame.error().to_string(), c.error) << c.name;
    }
  }
}

TEST(TASocketFrame, WriteFramePutsTheLengthFirst) {
  auto [ours, peer] = stream_pair();
  // 300 is 0x012C, so the length takes two different nonzero bytes, 2C 01 00 00, and a wrong byte
  // order would show.
  std::vector<uint8_t> record(300, 0x5A);
  ASSERT_TRUE(write_frame(ours, record).ok());
  std::vector<uint8_t> got(4 + record.size());
  ASSERT_TRUE(peer.read_exact(got).ok());
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 4), hex("2C 01 00 00"));
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + 4, got.end()), record);
}

TEST(TASocketFrame, WriteToAGonePeerFailsWithoutSignal) {
  auto [ours, peer] = stream_pair();
  { UnixStream closing = std::move(peer); }
  // Writing to a closed peer normally raises SIGPIPE, whose default action would end the test
  // process before the checks below.
  auto written = write_frame(ours, hex("00 01 00"));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind(), tee_base::IoErrorKind::BrokenPipe);
}

// Members are initialised in the order of declaration: the directory must come first, since dir_
// refers to its path and path_ is built from dir_.
class ListenerTest : public ::testing::Test {
 protected:
  ta_test::ScratchDir scratch_{"nolva-utee-test"};
  const std::string& dir_ = scratch_.path();
  std::string path_ = dir_ + "/ta.sock";
};

TEST_F(ListenerTest, SocketFileIsForItsOwnerOnly) {
  ::umask(0);  // the mode must not depend on the process's umask
  auto listener = UnixListener::bind_owner_only(path_);
  ::umask(022);
  // The umask is set to 022 before this check, because a failing ASSERT leaves the test and a
  // umask of 0 would stay for the rest of the process.
  ASSERT_TRUE(listener.ok()) << listener.error().to_string();
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask 07777 takes in the setuid, setgid and sticky bits, so those must be clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // One thread can play both sides: connect finishes once the connection is queued on the
  // listener, before accept takes it.
  auto client = UnixStream::connect(path_);
  ASSERT_TRUE(client.ok()) << client.error().to_string();
  auto server = listener->accept();
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(client->write_all(hex("01 02")).ok());
  std::vector<uint8_t> got(2);
  ASSERT_TRUE(server->read_exact(got).ok());
  EXPECT_EQ(got, hex("01 02"));
}

TEST_F(ListenerTest, BindFailsOnAnExistingFileAndConnectWithoutListener) {
  auto first = UnixListener::bind_owner_only(path_);
  ASSERT_TRUE(first.ok());
  // The first listener's socket file is still in place, and bind must report it instead of
  // replacing it.
  auto second = UnixListener::bind_owner_only(path_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), tee_base::IoErrorKind::AddrInUse);

  auto none = UnixStream::connect(dir_ + "/absent.sock");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().to_string(), "No such file or directory (os error 2)");
}

TEST(UnixSocket, OverlongPathIsRefused) {
  // The path has 205 characters, while a Unix socket address on Linux has room for 108 bytes.
  auto listener = UnixListener::bind_owner_only("/tmp/" + std::string(200, 'x'));
  ASSERT_FALSE(listener.ok());
  EXPECT_EQ(listener.error().kind(), tee_base::IoErrorKind::InvalidInput);
}

}  // namespace
}  // namespace nolva_utee
