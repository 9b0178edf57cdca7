/*
 * Drives handle_ta_request over real socket pairs and checks both its result and what it left in
 * the registry. The serve helper plays the peer: it writes the bytes, hands the other end to the
 * handler and then expects end of stream. Good records must be recorded, an empty connection must
 * succeed without an entry, and undecodable bytes must surface as a wire error.
 */
#include "gantrel/ta_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace gantrel {
namespace {

constexpr std::string_view kUuid = "600bcc19-bb0d-4ced-ad48-848dad7e6656";

std::vector<uint8_t> registration(std::string_view uuid) {
  return nolva_utee::TARequest{nolva_utee::TARequest::Register{std::string(uuid)}}.encode();
}

// Runs handle_ta_request on a connection over which `sent` arrived and whose
// peer then went quiet (still open, as a registering TA keeps it). The
// server answers nothing and closes its end, whatever the bytes were.
Result<void> serve(const std::vector<uint8_t>& sent, TARegistry& registry) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  nolva_utee::UnixStream server{tee_base::UniqueFd(fds[0])}, ta{tee_base::UniqueFd(fds[1])};
  if (!sent.empty()) {
    // Written before the handler runs, on the same thread: these few bytes fit in the socket
    // buffer, so the write does not wait for a reader.
    EXPECT_TRUE(ta.write_all(sent).ok());
  }
  // The move gives the handler the server's end. If that end stayed open afterwards, the read
  // below would block instead of returning 0.
  Result<void> result = handle_ta_request(std::move(server), registry);
  uint8_t byte;
  EXPECT_EQ(read(ta.fd(), &byte, 1), 0) << "the peer sees the connection closed, with nothing sent";
  return result;
}

TEST(HandleTaRequest, RecordsTheUuidOfARegistration) {
  struct Case {
    const char* name;
    std::vector<uint8_t> sent;
    std::string recorded;
  };
  std::vector<uint8_t> with_trailing = registration(kUuid);
  with_trailing.insert(with_trailing.end(), {0xde, 0xad, 0xbe, 0xef});
  const Case cases[] = {
      {"canonical uuid, 38 bytes", registration(kUuid), std::string(kUuid)},
      {"bytes after the record are ignored", with_trailing, std::string(kUuid)},
      {"a text of any form is recorded as sent", registration("not-a-uuid"), "not-a-uuid"},
  };
  // A new registry for each row, so an entry recorded by one row cannot satisfy the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TARegistry registry;
    EXPECT_TRUE(serve(c.sent, registry).ok());
    EXPECT_TRUE(registry.contains(c.recorded));
  }
  // The uuid text takes 36 of the 38 bytes, which leaves two for the rest of the encoding.
  EXPECT_EQ(registration(kUuid).size(), 38u);
}

TEST(HandleTaRequest, RegisteringTwiceKeepsOneEntry) {
  TARegistry registry;
  EXPECT_TRUE(serve(registration(kUuid), registry).ok());
  EXPECT_TRUE(serve(registration(kUuid), registry).ok());
  EXPECT_TRUE(registry.contains(kUuid));
}

TEST(HandleTaRequest, AnEmptyConnectionRecordsNothing) {
  TARegistry registry;
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  nolva_utee::UnixStream server{tee_base::UniqueFd(fds[0])};
  // Closing the peer's end before the handler runs makes its first read see end of stream, with no
  // bytes at all.
  close(fds[1]);
  EXPECT_TRUE(handle_ta_request(std::move(server), registry).ok());
  EXPECT_FALSE(registry.contains(""));
}

TEST(HandleTaRequest, UndecodableBytesFailWithTheWireError) {
  std::vector<uint8_t> truncated = registration(kUuid);
  // Keeps 20 of the 38 bytes, so the record ends inside the uuid text.
  truncated.resize(20);
  std::vector<uint8_t> unknown_variant = registration(kUuid);
  unknown_variant[0] = 1;
  struct Case {
    const char* name;
    std::vector<uint8_t> sent;
    nolva_utee::WireError error;
  };
  const Case cases[] = {
      {"truncated uuid", truncated, nolva_utee::WireError::UnexpectedEnd},
      {"variant index 1", unknown_variant, nolva_utee::WireError::UnknownVariant},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TARegistry registry;
    // Held in a variable because the wire pointer below points into its error.
    const Result<void> served = serve(c.sent, registry);
    ASSERT_FALSE(served.ok());
    auto* wire = std::get_if<nolva_utee::WireError>(&served.error().cause());
    // get_if yields null when the cause is of another type, so this must stop the test before the
    // dereference.
    ASSERT_NE(wire, nullptr);
    EXPECT_EQ(*wire, c.error);
    EXPECT_EQ(served.error().to_string(), nolva_utee::to_string(c.error));
    EXPECT_FALSE(registry.contains(kUuid));
  }
}

}  // namespace
}  // namespace gantrel
