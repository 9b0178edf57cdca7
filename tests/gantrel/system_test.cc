// gantrel as a real process, each test in a private mount namespace with the
// vsock stand-in preloaded: the registration server's lines, the request
// relay to framework-built and scripted TAs, TLS refusals, two CAs at once.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace gantrel_test {
namespace {

using nolva_utee::TeeResponse;
using test_ca::Ca;
using Lines = std::vector<std::string>;

// Differs from the echo TA's UUID, so a test can register it, play its TA or leave it
// unregistered.
constexpr std::string_view kTaA = "1d9f033e-0d88-474c-8193-bd54270069c1";
const std::string kClosed = "Vsock server connection closed";
// The text of the cause follows this prefix on standard error.
const std::string kFailed = "Failed to handle vsock request: ";
// The tests add to the size of this list when they wait for a number of output lines, so a new
// start-up line in gantrel must be added here.
const Lines kStartLines = {"TA server is running...", "Listening on /tmp/server.sock",
                           "Vsock server is running..."};

// Standard output without the start-up lines (whose order between the two
// server threads is not fixed).
Lines after_start(const Lines& out) {
  Lines rest;
  for (const auto& line : out) {
    // Lines are dropped by their text, not by their position, so it does not matter how the
    // start-up lines mix with later ones.
    if (std::find(kStartLines.begin(), kStartLines.end(), line) == kStartLines.end()) rest.push_back(line);
  }
  return rest;
}

Bytes registration_of(std::string_view uuid) {
  return nolva_utee::TARequest{nolva_utee::TARequest::Register{std::string(uuid)}}.encode();
}

// Gives each test a fresh gantrel and folder. At the end standard error must equal expected_err_
// exactly and in order, so a test that provokes a failure has to record its line, normally through
// expect_err.
class GantrelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gantrel_ = start_gantrel(dir_);
    // If this fails, gtest skips the test body but still runs TearDown.
    ASSERT_TRUE(wait_until_serving(*gantrel_, dir_));
  }
  void TearDown() override {
    // Killing also joins the output readers, so the comparison below sees every line that was
    // written.
    gantrel_->kill();
    // A sanitizer report or any unexpected failure line shows up here.
    EXPECT_EQ(gantrel_->lines(Stream::Err), expected_err_);
  }

  // Returns null after recording a failure, so callers check the pointer before they use it.
  std::unique_ptr<Ca> connect(const test_ca::TlsOptions& options = {}) {
    auto ca = Ca::connect(vsock_path(dir_), options);
    EXPECT_TRUE(ca.ok()) << (ca.ok() ? "" : ca.error());
    return ca.ok() ? std::move(ca).value() : nullptr;
  }
  // Registers a UUID and waits until gantrel has recorded it.
  nolva_utee::UnixStream registered(std::string_view uuid) {
    auto stream = register_ta(dir_, uuid);
    // Having sent the record does not mean that gantrel has handled it; a request sent too early
    // could find no registered TA.
    EXPECT_TRUE(gantrel_->wait_for_line(Stream::Out, "Registered TA with UUID: " + std::string(uuid)));
    return stream;
  }
  void expect_err(const std::string& line) {
    // Waits for the number of lines, not for this text, which TearDown compares. Waiting here
    // after each failure also keeps the order of the lines fixed.
    expected_err_.push_back(line);
    EXPECT_TRUE(gantrel_->wait_for_lines(Stream::Err, expected_err_.size()));
  }
  Lines out() { return after_start(gantrel_->lines(Stream::Out)); }

  ta_test::ScratchDir dir_;
  std::unique_ptr<Process> gantrel_;
  Lines expected_err_;
};

using Registration = GantrelTest;

TEST_F(Registration, PrintsItsLinesForEachKindOfConnection) {
  Bytes unknown_variant = registration_of(kTaA);
  // The first byte belongs to the variant index, and 1 selects no known variant.
  unknown_variant[0] = 1;
  Bytes truncated = registration_of(kTaA);
  // Ten bytes cannot hold the 36 characters of the UUID, so decoding runs out of input.
  truncated.resize(10);
  Bytes trailing = registration_of(kTaA);
  trailing.insert(trailing.end(), {1, 2, 3});

  send_registration_bytes(dir_, {});  // an empty connection
  send_registration_bytes(dir_, registration_of(kTaA));
  // Registering the same UUID twice is no error, and the bytes after the record are ignored; both
  // show as a second registered line.
  send_registration_bytes(dir_, trailing);  // the same UUID again, bytes after it
  send_registration_bytes(dir_, unknown_variant);
  expect_err("Failed to handle TA request: Deserialization error: unknown enumeration variant index");
  send_registration_bytes(dir_, truncated);
  expect_err("Failed to handle TA request: Hit the end of buffer, expected more data");

  const std::string registered = "Registered TA with UUID: " + std::string(kTaA);
  const std::string connection = "New TA connection established";
  // Seven lines: five connections and two registrations. The empty connection adds a connection
  // line but no error.
  EXPECT_TRUE(gantrel_->wait_for_lines(Stream::Out, kStartLines.size() + 7));
  EXPECT_EQ(out(), (Lines{connection, connection, registered, connection, registered, connection,
                          connection}));
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "server.sock").c_str(), &st), 0);
  // The mask drops the file type bits; just the owner may read or write the socket.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Does not use the fixture, because the stale file has to be in place before gantrel starts.
TEST(RegistrationStart, AStaleSocketFileDoesNotStopTheServer) {
  ta_test::ScratchDir dir;
  { std::FILE* stale = std::fopen((dir / "server.sock").c_str(), "w"); std::fclose(stale); }
  auto gantrel = start_gantrel(dir);
  ASSERT_TRUE(wait_until_serving(*gantrel, dir));
  auto ta = register_ta(dir, kTaA);
  EXPECT_TRUE(gantrel->wait_for_line(Stream::Out, "Registered TA with UUID: " + std::string(kTaA)));
  gantrel->kill();
  EXPECT_TRUE(gantrel->lines(Stream::Err).empty());
}

// With the framework's echo TA registered.
class Relay : public GantrelTest {
 protected:
  void SetUp() override {
    GantrelTest::SetUp();
    echo_ = start_echo_ta(dir_);
    ASSERT_TRUE(gantrel_->wait_for_line(Stream::Out, "Registered TA with UUID: " + std::string(kEchoTaUuid)));
    // The TA binds its socket right after registering.
    for (int i = 0; i < 2000 && !std::filesystem::exists(dir_ / (std::string(kEchoTaUuid) + ".sock")); ++i) {
      // Gives up after about 10 seconds (2000 times 5 ms).
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void TearDown() override {
    echo_->kill();
    GantrelTest::TearDown();
  }
  std::unique_ptr<Process> echo_;
};

TEST_F(Relay, OpenInvokeCloseThroughTheEchoTaWithAnyHeaderBytes) {
  struct Case {
    std::array<uint8_t, 8> head;
  };
  // The eight header bytes passed with each request take all-zero, all-one and mixed values; the
  // replies must not depend on them.
  const Case cases[] = {{{}}, {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}}, {{1, 2, 3, 4, 5, 6, 7, 8}}};
  // The echo TA keeps running across the three connections, so its session ids go on as 1, 2, 3
  // rather than starting again for each CA.
  uint32_t expected_session = 1;
  for (const Case& c : cases) {
    auto ca = connect();
    ASSERT_NE(ca, nullptr);
    auto opened = ca->request(open_session(kEchoTaUuid), c.head);
    ASSERT_TRUE(opened.ok()) << opened.error();
    auto open = TeeResponse::decode(*opened);
    ASSERT_TRUE(open.ok());
    auto* session = std::get_if<TeeResponse::OpenSession>(&open->v);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->session_id, expected_session);
    EXPECT_EQ(session->status, 0u);

    auto invoked = ca->request(invoke(session->session_id, 0, "relayed"), c.head);
    ASSERT_TRUE(invoked.ok()) << invoked.error();
    auto answer = TeeResponse::decode(*invoked);
    ASSERT_TRUE(answer.ok());
    auto* result = std::get_if<TeeResponse::InvokeCommand>(&answer->v);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->status, 0u);
    EXPECT_EQ(std::string(result->params[0].buffer.begin(), result->params[0].buffer.end()), "deyaler");

    auto closed = ca->request(close_session(session->session_id), c.head);
    ASSERT_TRUE(closed.ok()) << closed.error();
    ASSERT_TRUE(ca->close_notify().ok());
    EXPECT_TRUE(ca->closed_by_peer());
    ++expected_session;
  }
  // Three start-up lines, the echo TA's connection and registration lines, and one closed line for
  // each of the three cases: eight in all.
  EXPECT_TRUE(gantrel_->wait_for_lines(Stream::Out, kStartLines.size() + 2 + 3));
  EXPECT_EQ(out(), (Lines{"New TA connection established",
                          "Registered TA with UUID: " + std::string(kEchoTaUuid), kClosed, kClosed,
                          kClosed}));
}

TEST_F(Relay, AcknowledgesEveryPieceOfThePayload) {
  // An open session padded with bytes that the TA ignores; ca->request
  // checks one acknowledgement after each piece of 512 bytes.
  for (size_t length : {size_t{512}, size_t{513}, size_t{1024}}) {
    SCOPED_TRACE(length);
    auto ca = connect();
    ASSERT_NE(ca, nullptr);
    Bytes payload = open_session(kEchoTaUuid);
    // The lengths lie around the piece size: 512 is one full piece, 513 adds a piece of one byte,
    // and 1024 is exactly two with no empty third.
    payload.resize(length, 0x00);
    auto reply = ca->request(payload);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_TRUE(TeeResponse::decode(*reply).ok());
    ASSERT_TRUE(ca->close_notify().ok());
  }
}

TEST_F(Relay, WarningAlertsAndEmptyRecordsBetweenRequestsAreReadPast) {
  // Each row: what the CA sends between two requests.
  struct Case {
    const char* name;
    int warning_alerts;
    int empty_records;
  };
  for (const Case& c : {Case{"a no_renegotiation warning", 1, 0}, Case{"two empty records", 0, 2},
                        Case{"both, twice", 2, 2}}) {
    // Names the row in the message of a failed check.
    SCOPED_TRACE(c.name);
    auto ca = connect();
    ASSERT_NE(ca, nullptr);
    ASSERT_TRUE(ca->request(open_session(kEchoTaUuid)).ok());
    // 100 is the TLS alert code of no_renegotiation.
    for (int i = 0; i < c.warning_alerts; ++i) ASSERT_TRUE(ca->warning_alert(100).ok());
    for (int i = 0; i < c.empty_records; ++i) ASSERT_TRUE(ca->send({}).ok());
    // A second open session on the same connection is accepted, and its reply shows that the relay
    // is still in step after the extra records.
    auto reply = ca->request(open_session(kEchoTaUuid));
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_TRUE(TeeResponse::decode(*reply).ok());
    ASSERT_TRUE(ca->close_notify().ok());
    EXPECT_TRUE(ca->closed_by_peer());
  }
  // Every connection ended at its close-notify, none at an alert or record.
  // The count holds the echo TA's two registration lines: a closed line
  // reaches the pipe before the CA sees the close, but may still be on its
  // way to the harness's reader.
  EXPECT_TRUE(gantrel_->wait_for_lines(Stream::Out, kStartLines.size() + 2 + 3));
  // The prefix also matches lines such as "Vsock server read header failed", so a connection that
  // ended in another way would show up in the comparison.
  Lines closed;
  for (const auto& line : out())
    if (line.starts_with("Vsock server")) closed.push_back(line);
  EXPECT_EQ(closed, Lines(3, kClosed));
}

TEST_F(Relay, AnEmptyPayloadIsAcknowledgedThenEndsTheConnection) {
  auto ca = connect();
  ASSERT_NE(ca, nullptr);
  // The header announces zero bytes. One acknowledgement still comes back, and then decoding the
  // empty payload fails, which closes the connection.
  ASSERT_TRUE(ca->send_header(0).ok());
  EXPECT_TRUE(ca->expect_ack().ok());
  EXPECT_TRUE(ca->closed_by_peer());
  expect_err(kFailed + "Hit the end of buffer, expected more data");
}

TEST_F(Relay, RefusedTargetsEndTheConnection) {
  std::string upper(kEchoTaUuid);
  // The UUID contains letters, so upper case makes a different string; the lookup is expected to
  // match case exactly.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  struct Case {
    const char* name;
    Bytes payload;
    std::string error;
  };
  const Case cases[] = {
      {"first request not an open session", close_session(1), "request without an open session"},
      {"unregistered uuid", open_session(kTaA), "no registered TA with UUID \"" + std::string(kTaA) + "\""},
      {"upper-case uuid", open_session(upper), "no registered TA with UUID \"" + upper + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row needs a new connection, since a refusal ends the one it came on.
    auto ca = connect();
    ASSERT_NE(ca, nullptr);
    ASSERT_TRUE(ca->send_header(c.payload.size()).ok());
    ASSERT_TRUE(ca->send(c.payload).ok());
    // The payload is acknowledged before its target is checked, so even a refused request gets its
    // acknowledgement first.
    EXPECT_TRUE(ca->expect_ack().ok());
    EXPECT_TRUE(ca->closed_by_peer());
    expect_err(kFailed + c.error);
  }
}

TEST_F(Relay, ALengthAboveTheBoundEndsTheConnection) {
  auto ca = connect();
  ASSERT_NE(ca, nullptr);
  // 1 shifted by 40 is 1099511627776, far above the limit of 1048576 (1 shifted by 20). No payload
  // follows and no acknowledgement is awaited: the header alone must cause the refusal.
  ASSERT_TRUE(ca->send_header(uint64_t{1} << 40).ok());
  EXPECT_TRUE(ca->closed_by_peer());
  expect_err(kFailed + "request payload of 1099511627776 bytes is longer than the limit of 1048576 bytes");
}

TEST_F(Relay, ConnectionEndsAtAHeader) {
  {  // close-notify between requests
    auto ca = connect();
    ASSERT_NE(ca, nullptr);
    ASSERT_TRUE(ca->request(open_session(kEchoTaUuid)).ok());
    ASSERT_TRUE(ca->close_notify().ok());
    EXPECT_TRUE(ca->closed_by_peer());
    EXPECT_TRUE(gantrel_->wait_for_line(Stream::Out, kClosed));
  }
  {  // a broken stream without close-notify
    auto ca = connect();
    ASSERT_NE(ca, nullptr);
    // Drops the connection without a close-notify. gantrel reports this on standard output, so
    // expected_err_ stays empty.
    ca->abort();
    EXPECT_TRUE(gantrel_->wait_for_line(
        Stream::Out, "Vsock server read header failed: NET - Reading information from the socket failed "
                     "(mbedtls error -0x004C)"));
  }
}

// TAs played by the test: replies of any length, early closes, stray bytes.
using ScriptedRelay = GantrelTest;

TEST_F(ScriptedRelay, RepliesGoOutAsLengthThenPiecesOf512) {
  // Holds the registration connection open for the length of the test.
  auto registration = registered(kTaA);
  Bytes empty_reply = le32(0);
  // One byte more than a piece, so the reply goes out as 512 bytes and then 1. The resize below
  // counts the 4 bytes of the prefix as well.
  Bytes long_reply = le32(513);
  long_reply.resize(4 + 513, 0x42);
  Bytes with_stray = le32(2);
  // The prefix says 2 but six bytes follow; 07 08 are the reply and the other four are stray.
  with_stray.insert(with_stray.end(), {0x07, 0x08, 0xde, 0xad, 0xbe, 0xef});
  // Each request reaches the TA on a connection of its own, so the four answers serve four
  // requests in order. The last one promises one byte and then closes without sending it.
  ScriptedTa ta(dir_, std::string(kTaA), {empty_reply, long_reply, with_stray, le32(1)});
  auto ca = connect();
  ASSERT_NE(ca, nullptr);

  Bytes padded = open_session(kTaA);
  padded.resize(600, 0xab);  // trailing bytes after the record
  auto first = ca->request(padded);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(first->empty());
  // The scripted TA does not look at session ids; these requests just have to be valid records
  // that follow an open session.
  auto second = ca->request(close_session(1));
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, Bytes(513, 0x42));
  auto third = ca->request(close_session(2));
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_EQ(*third, (Bytes{0x07, 0x08}));
  // The stray bytes of the third reply never reach the CA: the fourth
  // request's reply length comes next (the TA sends no reply bytes for it).
  ASSERT_TRUE(ca->send_header(close_session(3).size()).ok());
  ASSERT_TRUE(ca->send(close_session(3)).ok());
  ASSERT_TRUE(ca->expect_ack().ok());
  // The length is passed on before the reply's bytes are read from the TA, so the CA still
  // receives the 1 and then sees the close.
  auto length = ca->receive(4);
  ASSERT_TRUE(length.ok());
  EXPECT_EQ(*length, le32(1));
  EXPECT_TRUE(ca->closed_by_peer());
  expect_err(kFailed + "failed to fill whole buffer");

  auto frames = ta.frames();
  // No wait is needed, since the TA stores a frame before it answers.
  ASSERT_EQ(frames.size(), 4u);
  // The TA gets the whole payload of 600 bytes, padding included, not just the record that gantrel
  // decoded from it.
  Bytes first_frame = le32(600);
  first_frame.insert(first_frame.end(), padded.begin(), padded.end());
  EXPECT_EQ(frames[0], first_frame);
  // A close-session record carries no UUID, so this frame shows that the connection stays tied to
  // the TA named by its open session.
  Bytes second_frame = le32(static_cast<uint32_t>(close_session(1).size()));
  Bytes close_1 = close_session(1);
  second_frame.insert(second_frame.end(), close_1.begin(), close_1.end());
  EXPECT_EQ(frames[1], second_frame);
}

TEST_F(ScriptedRelay, ATaThatClosesWithoutAnsweringEndsTheConnection) {
  auto registration = registered(kTaA);
  // The single empty answer makes the TA read the request and close without writing a byte.
  ScriptedTa ta(dir_, std::string(kTaA), {Bytes{}});
  auto ca = connect();
  ASSERT_NE(ca, nullptr);
  ASSERT_TRUE(ca->send_header(open_session(kTaA).size()).ok());
  ASSERT_TRUE(ca->send(open_session(kTaA)).ok());
  EXPECT_TRUE(ca->expect_ack().ok());
  EXPECT_TRUE(ca->closed_by_peer());
  expect_err(kFailed + "failed to fill whole buffer");
  // One connection means that gantrel did not try the TA a second time.
  EXPECT_EQ(ta.connections(), 1);
}

TEST_F(ScriptedRelay, AFirstRequestThatIsNoOpenSessionReachesNoTa) {
  auto registration = registered(kTaA);
  // The TA is registered and listening, so a count of zero below comes from the refusal and not
  // from a TA that could not be reached.
  ScriptedTa ta(dir_, std::string(kTaA), {});
  auto ca = connect();
  ASSERT_NE(ca, nullptr);
  // A record that decodes properly but is not an open session, so the refusal concerns the order
  // of requests and not their format.
  Bytes request = nolva_utee::TeeRequest{nolva_utee::TeeRequest::Reserved{5}}.encode();
  ASSERT_TRUE(ca->send_header(request.size()).ok());
  ASSERT_TRUE(ca->send(request).ok());
  EXPECT_TRUE(ca->expect_ack().ok());
  EXPECT_TRUE(ca->closed_by_peer());
  expect_err(kFailed + "request without an open session");
  EXPECT_EQ(ta.connections(), 0);
}

TEST_F(Relay, TwoCasAtOnce) {
  auto first = connect();
  // The second handshake has to complete while the first connection is still open, which a server
  // handling one CA at a time could not do.
  auto second = connect();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // The requests alternate between the two open connections, so each CA must still be served after
  // the other has had its turn.
  for (auto* ca : {first.get(), second.get(), first.get(), second.get()}) {
    auto reply = ca->request(open_session(kEchoTaUuid));
    ASSERT_TRUE(reply.ok()) << reply.error();
  }
  ASSERT_TRUE(first->close_notify().ok());
  ASSERT_TRUE(second->close_notify().ok());
  EXPECT_TRUE(first->closed_by_peer());
  EXPECT_TRUE(second->closed_by_peer());
}

TEST_F(Relay, HandshakeRefusalsLeaveTheServerAccepting) {
  for (const auto& c : test_ca::refused_clients()) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Ca::connect(vsock_path(dir_), c.options).ok());
    // Waits for one more line than is recorded so far; the check after it requires exactly one
    // line for each refusal.
    EXPECT_TRUE(gantrel_->wait_for_lines(Stream::Err, expected_err_.size() + 1));
    Lines err = gantrel_->lines(Stream::Err);
    ASSERT_EQ(err.size(), expected_err_.size() + 1);
    // Compares the error on gantrel's side, which the row gives separately from the options that
    // the client connects with.
    EXPECT_EQ(err.back(), kFailed + gantrel::tls_error_text(c.server_error));
    // Added directly because the line has already arrived; without it TearDown would report the
    // refusal as unexpected.
    expected_err_.push_back(err.back());
    // The next CA is served.
    auto ca = connect();
    // A complete request after each refusal shows that the failed handshake ended its own
    // connection and not the server.
    ASSERT_NE(ca, nullptr);
    EXPECT_TRUE(ca->request(open_session(kEchoTaUuid)).ok());
  }
}

TEST_F(Relay, EcdhePskIsChosenOverPlainPsk) {
  // The CA offers the two suites in both orders and 0xE027 must win each time, so the choice
  // follows the server's preference and not the client's.
  for (auto suites : {std::vector<int>{0xE024, 0xE027}, std::vector<int>{0xE027, 0xE024}}) {
    test_ca::TlsOptions options;
    options.suites = suites;
    auto ca = connect(options);
    ASSERT_NE(ca, nullptr);
    EXPECT_EQ(ca->ciphersuite(), 0xE027);
    EXPECT_TRUE(ca->request(open_session(kEchoTaUuid)).ok());
  }
}

}  // namespace
}  // namespace gantrel_test
