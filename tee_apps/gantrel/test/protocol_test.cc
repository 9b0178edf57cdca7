#include "gantrel/protocol.h"

#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gantrel/constants.h"

namespace gantrel {
namespace {

using Bytes = std::vector<uint8_t>;
using nolva_utee::TeeRequest;
using nolva_utee::UnixStream;

constexpr std::string_view kTaA = "600bcc19-bb0d-4ced-ad48-848dad7e6656";
constexpr std::string_view kTaB = "1d9f033e-0d88-474c-8193-bd54270069c1";
const Bytes kAck(CHUNK_ACK, CHUNK_ACK + 4);

Bytes le(uint64_t value, size_t size) {
  Bytes out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
  return out;
}

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// A record as framed on a TA socket: its 4-byte length, then the record.
Bytes ta_frame(const Bytes& record) {
  Bytes out = le(record.size(), 4);
  append(out, record);
  return out;
}

Bytes open_session(std::string_view uuid) {
  return TeeRequest{TeeRequest::OpenSession{std::string(uuid), 0, {}}}.encode();
}
Bytes close_session(uint32_t id) { return TeeRequest{TeeRequest::CloseSession{id}}.encode(); }

// A request as the CA frames it: 16-byte header (bytes 0 to 7 anything), payload.
Bytes framed(const Bytes& payload, uint8_t filler = 0) {
  Bytes out(8, filler);
  append(out, le(payload.size(), 8));
  append(out, payload);
  return out;
}

// The cause a channel failure of each kind carries, as the TLS channel gives
// it; none of them is a network receive or send failure.
GantrelError cause_of(ClientChannelErrorKind kind) {
  switch (kind) {
    case ClientChannelErrorKind::EndOfStream:
      return tee_base::IoError::from_kind(tee_base::IoErrorKind::UnexpectedEof);
    case ClientChannelErrorKind::ConnectionReset: return TlsError{MBEDTLS_ERR_NET_CONN_RESET};
    case ClientChannelErrorKind::WouldBlock:
      return tee_base::IoError::from_kind(tee_base::IoErrorKind::WouldBlock);
    case ClientChannelErrorKind::Other: break;
  }
  return TlsError{MBEDTLS_ERR_SSL_INVALID_MAC};
}

// The CA's channel: reads come from a script, each write is recorded on its
// own so that acknowledgements and reply pieces can be told apart. When the
// script runs out, reads fail with `end`; the write numbered `fail_write`
// (from 0), if any, fails.
class ScriptedChannel : public ClientChannel {
 public:
  explicit ScriptedChannel(Bytes input, ClientChannelErrorKind end = ClientChannelErrorKind::EndOfStream,
                           std::optional<size_t> fail_write = std::nullopt)
      : input_(std::move(input)), end_(end), fail_write_(fail_write) {}

  tee_base::Result<void, ClientChannelError> read_exact(std::span<uint8_t> buffer) override {
    if (input_.size() - pos_ < buffer.size()) {
      pos_ = input_.size();
      return tee_base::err(ClientChannelError{end_, cause_of(end_)});
    }
    std::copy_n(input_.begin() + static_cast<long>(pos_), buffer.size(), buffer.begin());
    pos_ += buffer.size();
    return {};
  }
  tee_base::Result<void, ClientChannelError> write_all(std::span<const uint8_t> bytes) override {
    if (fail_write_ == writes.size() + failed_writes_) {
      ++failed_writes_;
      return tee_base::err(ClientChannelError{ClientChannelErrorKind::Other,
                                        tee_base::IoError::from_errno(EPIPE)});
    }
    writes.emplace_back(bytes.begin(), bytes.end());
    return {};
  }

  std::vector<Bytes> writes;

 private:
  Bytes input_;
  size_t pos_ = 0;
  ClientChannelErrorKind end_;
  std::optional<size_t> fail_write_;
  size_t failed_writes_ = 0;
};

// TAs on socket pairs: each connection gets the scripted reply bytes written
// in advance; what the relay sent is read back after the relay ended.
class FakeTas {
 public:
  ~FakeTas() {
    for (auto& writer : writers_) writer.join();
  }
  void reply_next(Bytes bytes, bool close_after = false) { replies_.push_back({std::move(bytes), close_after}); }

  TaConnector connector() {
    return [this](std::string_view uuid) -> tee_base::IoResult<UnixStream> {
      connected.emplace_back(uuid);
      int fds[2];
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return tee_base::err(tee_base::IoError::last_os_error());
      UnixStream relay{tee_base::UniqueFd(fds[0])}, ta{tee_base::UniqueFd(fds[1])};
      if (next_ < replies_.size()) {
        auto& reply = replies_[next_++];
        // A reply longer than the socket buffer is written while the relay reads.
        auto write = [fd = ta.fd(), &reply] {
          EXPECT_TRUE(UnixStream(tee_base::UniqueFd(dup(fd))).write_all(reply.bytes).ok());
          if (reply.close) shutdown(fd, SHUT_WR);
        };
        if (reply.bytes.size() > kWrittenInAdvance) {
          writers_.emplace_back(write);
        } else {
          write();
        }
      } else {
        shutdown(ta.fd(), SHUT_WR);  // a TA that closes without answering
      }
      ta_ends_.push_back(std::move(ta));
      return relay;
    };
  }

  // The bytes the relay sent on the i-th connection.
  Bytes received(size_t i) {
    Bytes all;
    uint8_t buffer[4096];
    for (;;) {
      ssize_t n = read(ta_ends_.at(i).fd(), buffer, sizeof buffer);
      if (n <= 0) return all;
      all.insert(all.end(), buffer, buffer + n);
    }
  }

  std::vector<std::string> connected;

 private:
  struct Reply {
    Bytes bytes;
    bool close;
  };
  static constexpr size_t kWrittenInAdvance = 64 * 1024;
  std::deque<Reply> replies_;
  size_t next_ = 0;
  std::vector<std::thread> writers_;
  std::vector<UnixStream> ta_ends_;
};

std::unique_ptr<TARegistry> registry_of(std::initializer_list<std::string_view> uuids) {
  auto registry = std::make_unique<TARegistry>();
  for (auto uuid : uuids) registry->insert(std::string(uuid));
  return registry;
}

Bytes reply_of(size_t n, uint8_t fill = 0x5a) { return ta_frame(Bytes(n, fill)); }

TEST(RelayRequests, AcknowledgesEachPayloadPieceAndRelaysTheWholePayload) {
  struct Case {
    size_t length;
    size_t acks;
  };
  for (Case c : {Case{512, 1}, Case{513, 2}, Case{1024, 2}, Case{1025, 3}}) {
    SCOPED_TRACE(c.length);
    // An open session padded with trailing bytes: they reach the TA too.
    Bytes payload = open_session(kTaA);
    payload.resize(c.length, 0xee);
    ScriptedChannel ca(framed(payload, 0xff));
    FakeTas tas;
    tas.reply_next(reply_of(3));
    auto registry = registry_of({kTaA});
    ASSERT_TRUE(relay_requests(ca, *registry, tas.connector()).ok());

    std::vector<Bytes> expected(c.acks, kAck);
    expected.push_back(le(3, 4));
    expected.push_back(Bytes(3, 0x5a));
    EXPECT_EQ(ca.writes, expected);
    EXPECT_EQ(tas.received(0), ta_frame(payload));
  }
}

TEST(RelayRequests, SendsTheReplyLengthThenTheReplyInPiecesOf512) {
  struct Case {
    size_t n;
    std::vector<size_t> pieces;
  };
  for (const Case& c : {Case{0, {}}, Case{1, {1}}, Case{512, {512}}, Case{513, {512, 1}},
                        Case{1500, {512, 512, 476}}}) {
    SCOPED_TRACE(c.n);
    ScriptedChannel ca(framed(open_session(kTaA)));
    FakeTas tas;
    Bytes reply = reply_of(c.n);
    append(reply, {0x99, 0x99});  // sent after the reply: never relayed
    tas.reply_next(reply);
    auto registry = registry_of({kTaA});
    ASSERT_TRUE(relay_requests(ca, *registry, tas.connector()).ok());

    std::vector<Bytes> expected{kAck, le(c.n, 4)};
    for (size_t piece : c.pieces) expected.emplace_back(piece, 0x5a);
    EXPECT_EQ(ca.writes, expected);
  }
}

TEST(RelayRequests, FollowsTheLatestOpenSession) {
  Bytes script = framed(open_session(kTaA));
  append(script, framed(close_session(1)));
  append(script, framed(open_session(kTaB)));
  append(script, framed(close_session(1)));
  append(script, framed(TeeRequest{TeeRequest::Reserved{7}}.encode()));
  ScriptedChannel ca(script);
  FakeTas tas;
  for (int i = 0; i < 5; ++i) tas.reply_next(reply_of(2));
  auto registry = registry_of({kTaA, kTaB});
  ASSERT_TRUE(relay_requests(ca, *registry, tas.connector()).ok());
  EXPECT_EQ(tas.connected, (std::vector<std::string>{std::string(kTaA), std::string(kTaA),
                                                     std::string(kTaB), std::string(kTaB),
                                                     std::string(kTaB)}));
}

TEST(RelayRequests, EndsNormallyAtAHeaderWhateverEndedTheChannel) {
  struct Case {
    ClientChannelErrorKind end;
    std::string line;
  };
  const Case cases[] = {
      {ClientChannelErrorKind::EndOfStream, "Vsock server connection closed\n"},
      {ClientChannelErrorKind::ConnectionReset, "Vsock server connection closed\n"},
      {ClientChannelErrorKind::WouldBlock, "Vsock server read header failed: operation would block\n"},
      {ClientChannelErrorKind::Other,
       "Vsock server read header failed: " + tls_error_text(MBEDTLS_ERR_SSL_INVALID_MAC) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Bytes script = framed(open_session(kTaA));
    script.resize(script.size() + 9);  // a header cut short
    ScriptedChannel ca(script, c.end);
    FakeTas tas;
    tas.reply_next(reply_of(1));
    auto registry = registry_of({kTaA});
    ::testing::internal::CaptureStdout();
    bool ended_normally = relay_requests(ca, *registry, tas.connector()).ok();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
    EXPECT_TRUE(ended_normally);
    EXPECT_EQ(tas.connected.size(), 1u);
  }
}

// The text of a failure, for the rows whose error is ours.
std::string failure_of(ScriptedChannel& ca, FakeTas& tas, const TARegistry& registry) {
  auto result = relay_requests(ca, registry, tas.connector());
  return result.ok() ? "success" : result.error().to_string();
}

TEST(RelayRequests, RejectsTargetsWithoutContactingAnyTa) {
  auto registry = registry_of({kTaA, "not-canonical"});
  std::string upper(kTaA);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  struct Case {
    const char* name;
    Bytes payload;
  };
  const Case cases[] = {
      {"first request not an open session", close_session(1)},
      {"reserved request without a target", TeeRequest{TeeRequest::Reserved{1}}.encode()},
      {"unregistered uuid", open_session(kTaB)},
      {"upper-case form of a registered uuid", open_session(upper)},
      {"registered text that is no canonical uuid", open_session("not-canonical")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedChannel ca(framed(c.payload));
    FakeTas tas;
    EXPECT_NE(failure_of(ca, tas, *registry), "success");
    EXPECT_TRUE(tas.connected.empty());
    EXPECT_EQ(ca.writes, std::vector<Bytes>{kAck});
  }
}

TEST(RelayRequests, AnEmptyPayloadIsAcknowledgedThenFailsToDecode) {
  ScriptedChannel ca(framed({}));
  FakeTas tas;
  auto result = relay_requests(ca, *registry_of({kTaA}), tas.connector());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(std::get<nolva_utee::WireError>(result.error().cause()),
            nolva_utee::WireError::UnexpectedEnd);
  EXPECT_EQ(ca.writes, std::vector<Bytes>{kAck});
}

TEST(RelayRequests, LengthsAboveTheBoundFailBeforeAnyBuffer) {
  auto registry = registry_of({kTaA});
  {
    Bytes header(8, 0);
    append(header, le(MAX_RELAY_LEN + 1, 8));
    ScriptedChannel ca(header);
    FakeTas tas;
    EXPECT_NE(failure_of(ca, tas, *registry).find("longer than the limit"), std::string::npos);
    EXPECT_TRUE(ca.writes.empty());
  }
  {
    Bytes header(8, 0);
    append(header, le(UINT64_MAX, 8));
    ScriptedChannel ca(header);
    FakeTas tas;
    EXPECT_NE(failure_of(ca, tas, *registry).find("longer than the limit"), std::string::npos);
  }
  {
    ScriptedChannel ca(framed(open_session(kTaA)));
    FakeTas tas;
    tas.reply_next(le(MAX_REPLY_LEN + 1, 4));
    EXPECT_NE(failure_of(ca, tas, *registry).find("longer than the limit"), std::string::npos);
    EXPECT_EQ(ca.writes, std::vector<Bytes>{kAck});  // the length is not passed on
  }
}

TEST(RelayRequests, AReplyLongerThanTheLongestRequestWithinItsBoundIsRelayed) {
  // A TA's answer to a request of MAX_RELAY_LEN bytes grows by a cipher's
  // padding and the answer record's own fields.
  for (uint64_t n : {MAX_RELAY_LEN + 26, MAX_REPLY_LEN}) {
    SCOPED_TRACE(n);
    ScriptedChannel ca(framed(open_session(kTaA)));
    FakeTas tas;
    tas.reply_next(reply_of(n));
    ASSERT_TRUE(relay_requests(ca, *registry_of({kTaA}), tas.connector()).ok());
    size_t relayed = 0;
    for (size_t i = 2; i < ca.writes.size(); ++i) relayed += ca.writes[i].size();
    EXPECT_EQ(ca.writes.at(1), le(n, 4));
    EXPECT_EQ(relayed, n);
  }
}

Bytes open_answer(uint32_t session, uint32_t status) {
  return ta_frame(nolva_utee::TeeResponse{nolva_utee::TeeResponse::OpenSession{session, status}}.encode());
}

Bytes close_frame(uint32_t session) { return ta_frame(close_session(session)); }

TEST(RelayRequests, ClosesTheSessionsItsCaLeftOpenWhenTheConnectionEnds) {
  // Sessions 7 at A and 8 at B are left open; 9 at A the CA closes itself;
  // the refused open session (status not 0) is no session. The frames after
  // the last request are the relay's own close-session requests.
  struct Case {
    const char* name;
    ClientChannelErrorKind end;
    bool cut_inside_payload;
  };
  for (const Case& c : {Case{"close-notify at a header", ClientChannelErrorKind::EndOfStream, false},
                        Case{"broken inside a payload", ClientChannelErrorKind::Other, true}}) {
    SCOPED_TRACE(c.name);
    Bytes script = framed(open_session(kTaA));
    append(script, framed(open_session(kTaA)));
    append(script, framed(close_session(9)));
    append(script, framed(open_session(kTaA)));
    append(script, framed(open_session(kTaB)));
    if (c.cut_inside_payload) {
      Bytes cut = framed(close_session(8));
      cut.pop_back();
      append(script, cut);
    }
    ScriptedChannel ca(script, c.end);
    FakeTas tas;
    tas.reply_next(open_answer(7, 0));
    tas.reply_next(open_answer(9, 0));
    tas.reply_next(reply_of(2));
    tas.reply_next(open_answer(10, 0xFFFF0006));
    tas.reply_next(open_answer(8, 0));
    tas.reply_next(reply_of(5));
    tas.reply_next(reply_of(5));
    ::testing::internal::CaptureStdout();
    bool ended_normally = relay_requests(ca, *registry_of({kTaA, kTaB}), tas.connector()).ok();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(ended_normally, !c.cut_inside_payload);
    ASSERT_EQ(tas.connected.size(), 7u);
    EXPECT_EQ(tas.connected[5], kTaA);
    EXPECT_EQ(tas.received(5), close_frame(7));
    EXPECT_EQ(tas.connected[6], kTaB);
    EXPECT_EQ(tas.received(6), close_frame(8));
  }
}

TEST(RelayRequests, AGoneTaDoesNotStopTheOtherSessionsFromBeingClosed) {
  Bytes script = framed(open_session(kTaA));
  append(script, framed(open_session(kTaB)));
  ScriptedChannel ca(script);
  FakeTas tas;
  tas.reply_next(open_answer(1, 0));
  tas.reply_next(open_answer(2, 0));
  tas.reply_next({}, /*close_after=*/true);  // A has gone
  tas.reply_next(reply_of(5));
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(relay_requests(ca, *registry_of({kTaA, kTaB}), tas.connector()).ok());
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(tas.connected.size(), 4u);
  EXPECT_EQ(tas.received(3), close_frame(2));
}

TEST(RelayRequests, ATaThatClosesEarlyFailsTheConnection) {
  auto registry = registry_of({kTaA});
  struct Case {
    const char* name;
    Bytes sent_by_ta;
    size_t writes_to_ca;
  };
  const Case cases[] = {
      {"no answer", {}, 1},
      {"half a length", {0x05, 0x00}, 1},
      {"reply cut short", {0x05, 0x00, 0x00, 0x00, 0x01}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedChannel ca(framed(open_session(kTaA)));
    FakeTas tas;
    tas.reply_next(c.sent_by_ta, /*close_after=*/true);
    EXPECT_EQ(failure_of(ca, tas, *registry), "failed to fill whole buffer");
    EXPECT_EQ(ca.writes.size(), c.writes_to_ca);
  }
}

TEST(RelayRequests, AFailedPayloadReadIsANetworkReceiveFailure) {
  for (auto end : {ClientChannelErrorKind::EndOfStream, ClientChannelErrorKind::ConnectionReset,
                   ClientChannelErrorKind::Other}) {
    Bytes script = framed(open_session(kTaA));
    script.resize(script.size() - 1);
    ScriptedChannel ca(script, end);
    FakeTas tas;
    auto result = relay_requests(ca, *registry_of({kTaA}), tas.connector());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(std::get<TlsError>(result.error().cause()), TlsError{MBEDTLS_ERR_NET_RECV_FAILED});
  }
}

TEST(RelayRequests, AFailedWriteToTheCaIsANetworkSendFailure) {
  // Writes to the CA, in order: the acknowledgements of a 513-byte payload,
  // the reply length, the two pieces of a 513-byte reply.
  struct Case {
    const char* name;
    size_t failing_write;
    int ta_connections;
  };
  const Case cases[] = {
      {"first acknowledgement", 0, 0},
      {"second acknowledgement", 1, 0},
      {"reply length", 2, 1},
      {"first reply piece", 3, 1},
      {"last reply piece", 4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes payload = open_session(kTaA);
    payload.resize(513, 0);
    ScriptedChannel ca(framed(payload), ClientChannelErrorKind::EndOfStream, c.failing_write);
    FakeTas tas;
    tas.reply_next(reply_of(513));
    auto result = relay_requests(ca, *registry_of({kTaA}), tas.connector());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(std::get<TlsError>(result.error().cause()), TlsError{MBEDTLS_ERR_NET_SEND_FAILED});
    EXPECT_EQ(ca.writes.size(), c.failing_write);
    EXPECT_EQ(static_cast<int>(tas.connected.size()), c.ta_connections);
  }
}

TEST(RelayRequests, AReplyWhoseCaHasGoneIsStillReadToItsEnd) {
  // The reply length is the second write; the TA's writer (longer than a
  // socket buffer) fails its test if the relay leaves the reply unread.
  ScriptedChannel ca(framed(open_session(kTaA)), ClientChannelErrorKind::EndOfStream, 1);
  FakeTas tas;
  tas.reply_next(reply_of(300'000));
  auto result = relay_requests(ca, *registry_of({kTaA}), tas.connector());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(std::get<TlsError>(result.error().cause()), TlsError{MBEDTLS_ERR_NET_SEND_FAILED});
  EXPECT_EQ(ca.writes, std::vector<Bytes>{kAck});
}

TEST(RelayRequests, AnUnreachableTaIsTheConnectError) {
  ScriptedChannel ca(framed(open_session(kTaA)));
  auto registry = registry_of({kTaA});
  auto result = relay_requests(ca, *registry, [](std::string_view) -> tee_base::IoResult<UnixStream> {
    return tee_base::err(tee_base::IoError::from_errno(ENOENT));
  });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "No such file or directory (os error 2)");
}

TEST(CanonicalUuid, AcceptsOnlyThe8_4_4_4_12HexForm) {
  EXPECT_TRUE(is_canonical_uuid("600bcc19-bb0d-4ced-ad48-848dad7e6656"));
  EXPECT_TRUE(is_canonical_uuid("600BCC19-BB0D-4CED-AD48-848DAD7E6656"));
  for (std::string_view bad : {"", "600bcc19-bb0d-4ced-ad48-848dad7e665", "600bcc19-bb0d-4ced-ad48-848dad7e66566",
                               "600bcc19xbb0d-4ced-ad48-848dad7e6656", "600bcc19-bb0d-4ced-ad48-848dad7e665g",
                               "600bcc1--bb0d-4ced-ad48-848dad7e6656"}) {
    EXPECT_FALSE(is_canonical_uuid(bad)) << bad;
  }
}

}  // namespace
}  // namespace gantrel
