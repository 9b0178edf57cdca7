// Hostile and careless clients against the daemon of the real image: idle
// and stalled connections by the hundred, a handshake that never ends, a CA
// that vanishes mid-request or leaves its sessions open, a reply longer than
// any request, alerts and empty records, failed thread starts. After each,
// gantrel still runs and a fresh CA is served by both TAs.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gantrel/connections.h"
#include "gantrel/constants.h"
#include "image.h"
#include "image_checks.h"
#include "nolva_utee/unix_socket.h"
#include "ormel/ta.h"
#include "pellis/protocol.h"
#include "scratch_dir.h"
#include "ta_client.h"
#include "ta_harness.h"
#include "ta_params.h"
#include "taslin/ta.h"

namespace image_test {
namespace {

using namespace std::chrono_literals;
using ta_test::box_params;
using ta_test::data_params;
using ta_test::invoke_command;
using nolva_utee::TeeRequest;
using nolva_utee::TeeResponse;
using nolva_utee::UnixStream;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// --- The daemon's process, seen from /proc ---------------------------------

size_t threads_of(pid_t pid) {
  std::error_code error;
  auto tasks = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error);
  return error ? 0 : static_cast<size_t>(std::distance(tasks, std::filesystem::directory_iterator()));
}

// Resident memory in KiB.
size_t rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  }
  return 0;
}

// The thread count once the threads of the registrations have ended: the
// same in two looks 100 ms apart.
size_t settled_threads(pid_t pid) {
  size_t before = threads_of(pid);
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    size_t now = threads_of(pid);
    if (now == before) return now;
    before = now;
  }
  return before;
}

bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  auto close = text.rfind(')');
  return close != std::string::npos && text.compare(close + 1, 3, " Z ") != 0;
}

// Waits until `done` holds (a guard against a hang, not a measure of speed).
template <class Done>
bool eventually(Done done, std::chrono::seconds limit = 30s) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
    if (done()) return true;
  }
  return done();
}

// --- Raw connections to the vsock port --------------------------------------

std::vector<UnixStream> connect_many(Image& image, size_t count, const test_ca::Bytes& first_bytes) {
  std::vector<UnixStream> connections;
  for (size_t i = 0; i < count; ++i) {
    auto connection = UnixStream::connect(image.vsock_path());
    if (!connection) break;
    if (!first_bytes.empty() && !connection->write_all(first_bytes)) break;
    connections.push_back(std::move(connection).value());
  }
  return connections;
}

// True when gantrel has closed the connection within `limit`.
bool closed_within(const UnixStream& connection, std::chrono::milliseconds limit) {
  pollfd ready{connection.fd(), POLLIN, 0};
  if (poll(&ready, 1, static_cast<int>(limit.count())) != 1) return false;
  char byte;
  ssize_t n = recv(connection.fd(), &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

test_ca::Bytes packet(pellis::protocol::PacketType type, std::span<const uint8_t> payload) {
  return pellis::protocol::encode_packet(type, 0, payload);
}

// --- What a fresh CA must still get -----------------------------------------

void expect_served(Image& image) {
  pid_t gantrel = image.pid_of(kGantrelPath);
  ASSERT_TRUE(running(gantrel));
  ASSERT_NO_FATAL_FAILURE(expect_ormel_round_trip(image, "fresh", "fresh CA"));

  auto taslin_session = open_session(image, taslin::kTaslinUuid);
  ASSERT_TRUE(taslin_session);
  auto exists = TaslinClient(*taslin_session).exists("fresh");
  ASSERT_TRUE(exists) << exists.error();
  EXPECT_EQ(exists->status, 0u);
  EXPECT_TRUE(taslin_session->close());
}

// A session on a raw test-CA connection, for the rows that misbehave on it.
struct RawSession {
  std::unique_ptr<test_ca::Ca> ca;
  uint32_t id = 0;
};

RawSession open_raw(Image& image, std::string_view uuid) {
  RawSession session;
  auto ca = test_ca::Ca::connect(image.vsock_path());
  EXPECT_TRUE(ca) << ca.error();
  if (!ca) return session;
  auto answer = (*ca)->call(TeeRequest{TeeRequest::OpenSession{std::string(uuid), 0, {}}});
  EXPECT_TRUE(answer) << answer.error();
  if (answer) session.id = std::get<TeeResponse::OpenSession>(answer->v).session_id;
  session.ca = std::move(ca).value();
  return session;
}

class DaemonFaults : public ::testing::Test {
 protected:
  void SetUp() override { bring_up({}); }
  void bring_up(const Image::Extras& extras) {
    image_ = std::make_unique<Image>(tmp_.path(), storage_.path(), extras);
    ASSERT_TRUE(image_->wait_until_ready()) << ::testing::PrintToString(image_->console().lines(Stream::Err));
    gantrel_ = image_->pid_of(kGantrelPath);
    idle_threads_ = settled_threads(gantrel_);
  }
  // Waits until gantrel is back to the threads it had when idle.
  bool gantrel_idle() {
    return eventually([&] { return threads_of(gantrel_) <= idle_threads_; });
  }
  std::vector<std::string> err() { return image_->console().lines(Stream::Err); }
  // Waits until the line has appeared on standard error.
  bool err_line(const std::string& line) { return image_->console().wait_for_line(Stream::Err, line); }

  ta_test::ScratchDir tmp_, storage_;
  std::unique_ptr<Image> image_;
  pid_t gantrel_ = -1;
  size_t idle_threads_ = 0;
};

TEST_F(DaemonFaults, IdleConnectionsPastTheDescriptorLimit) {
  // With its descriptor limit lowered to 128, 150 connections that each send
  // 8 bytes of a packet header exhaust gantrel's descriptors: accepts fail,
  // and each connection it cannot take is closed, until the connections go;
  // then it serves again.
  // The sanitizers' run-time checks need descriptors of their own (the
  // undefined-behaviour checker tests memory through a pipe) and report
  // false faults without them.
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer runtime needs free descriptors";
  rlimit low{128, 128};
  if (prlimit(gantrel_, RLIMIT_NOFILE, &low, nullptr) != 0) GTEST_SKIP() << "cannot lower gantrel's limit";
  test_ca::Bytes header = packet(pellis::protocol::PacketType::Data, {});
  header.resize(8);
  auto idle = connect_many(*image_, 150, header);
  ASSERT_EQ(idle.size(), 150u);
  EXPECT_TRUE(eventually([&] {
    return std::ranges::count(err(), "Vsock server accept failed: Too many open files (os error 24)") > 0;
  }));
  // The connections it cannot take are closed one by one, so the queue moves
  // on; sooner than any handshake could run out of time.
  EXPECT_TRUE(eventually(
      [&] { return std::ranges::any_of(idle, [](const UnixStream& c) { return closed_within(c, 0ms); }); },
      std::chrono::seconds(gantrel::kHandshakeTimeoutSeconds / 2)));
  idle.clear();
  ASSERT_TRUE(gantrel_idle());
  ASSERT_TRUE(running(gantrel_)) << ::testing::PrintToString(err());
  expect_served(*image_);
}

TEST_F(DaemonFaults, StalledMessageHeadsCostOnlyWhatTheySent) {
  // Each connection announces a message of 1 MiB and sends nothing more.
  constexpr size_t kStalled = 200;
  pellis::protocol::MessageHead head;
  head.total_len = 1 << 20;
  head.message_id = 1;
  head.packet_count = 2115;
  auto head_bytes = head.to_bytes();
  const size_t before = rss_kib(gantrel_);
  auto stalled = connect_many(*image_, kStalled, packet(pellis::protocol::PacketType::MessageHead, head_bytes));
  ASSERT_EQ(stalled.size(), kStalled);
  ASSERT_TRUE(eventually([&] { return threads_of(gantrel_) >= idle_threads_ + kStalled; }));
  std::this_thread::sleep_for(200ms);  // each thread has read its packet
  const size_t after = rss_kib(gantrel_);
  const double per_connection = static_cast<double>(after > before ? after - before : 0) / kStalled;
  std::printf("gantrel RSS: %zu KiB idle, %zu KiB with %zu stalled MessageHeads (%.1f KiB each)\n", before,
              after, kStalled, per_connection);
  // A connection's thread stack and TLS buffers, not the announced 1 MiB:
  // the bound is a quarter of it.
  // (The sanitizers' shadow memory grows with the threads.)
  if (!kAddressSanitizer && !kThreadSanitizer) {
    EXPECT_LT(per_connection, 256.0);
  }
  expect_served(*image_);
  stalled.clear();
  ASSERT_TRUE(gantrel_idle());
}

TEST_F(DaemonFaults, TheReplyToTheLongestRequestReachesTheCa) {
  // A request of exactly MAX_RELAY_LEN bytes; the reply is 26 bytes longer.
  auto session = TaClient::open(image_->vsock_path(), ormel::kOrmelUuid);
  ASSERT_TRUE(session) << session.error();
  test_ca::Bytes plaintext(1'048'554, 0x61);
  ASSERT_EQ(invoke_command((*session)->session_id(), ormel::CMD_ENCRYPT_DATA, data_params("k", plaintext))
                .encode()
                .size(),
            gantrel::MAX_RELAY_LEN);
  auto sealed = OrmelClient(**session).encrypt("k", plaintext);
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(sealed->status, 0u);
  EXPECT_EQ(sealed->bytes.size(), plaintext.size() + 6);  // padded to the block
  EXPECT_TRUE((*session)->close());
  expect_served(*image_);
}

TEST_F(DaemonFaults, ACaThatVanishesAfterItsLastAcknowledgement) {
  auto session = open_raw(*image_, taslin::kTaslinUuid);
  ASSERT_TRUE(session.ca);
  auto generated = session.ca->call(
      invoke_command(session.id, taslin::CMD_GENERATE_BOX_KEY, box_params(taslin::CMD_GENERATE_BOX_KEY, "box")));
  ASSERT_TRUE(generated) << generated.error();
  test_ca::Bytes payload =
      invoke_command(session.id, taslin::CMD_ENCRYPT_BOX_DATA,
                     box_params(taslin::CMD_ENCRYPT_BOX_DATA, "box", test_ca::Bytes(256'000, 7)))
          .encode();
  ASSERT_TRUE(session.ca->send_header(payload.size()));
  for (size_t done = 0; done < payload.size(); done += gantrel::CHUNK_SIZE) {
    ASSERT_TRUE(session.ca->send(std::span(payload).subspan(done, std::min(gantrel::CHUNK_SIZE, payload.size() - done))));
    ASSERT_TRUE(session.ca->expect_ack());
  }
  session.ca->abort();
  session.ca.reset();
  ASSERT_TRUE(gantrel_idle());
  EXPECT_TRUE(running(image_->pid_of(kTaslinPath)));
  expect_served(*image_);
}

TEST_F(DaemonFaults, SessionsLeftOpenEndWithTheirCa) {
  // One connection opens many sessions with ormel and goes without closing
  // them; ormel's session threads end with the connection.
  constexpr size_t kSessions = 40;
  // The baseline after a session has come and gone, so that helper threads
  // of a sanitizer runtime are counted in it.
  expect_served(*image_);
  pid_t ormel = image_->pid_of(kOrmelPath);
  const size_t ormel_idle = settled_threads(ormel);
  auto ca = test_ca::Ca::connect(image_->vsock_path());
  ASSERT_TRUE(ca) << ca.error();
  for (size_t i = 0; i < kSessions; ++i) {
    auto answer = (*ca)->call(TeeRequest{TeeRequest::OpenSession{std::string(ormel::kOrmelUuid), 0, {}}});
    ASSERT_TRUE(answer) << answer.error();
  }
  EXPECT_GE(threads_of(ormel), ormel_idle + kSessions);
  (*ca)->abort();
  ca->reset();
  EXPECT_TRUE(eventually([&] { return threads_of(ormel) <= ormel_idle; }))
      << threads_of(ormel) << " threads, " << ormel_idle << " when idle";
  expect_served(*image_);
}

TEST_F(DaemonFaults, WarningAlertsAndEmptyRecordsBetweenRequests) {
  auto session = open_raw(*image_, ormel::kOrmelUuid);
  ASSERT_TRUE(session.ca);
  auto encrypt = invoke_command(session.id, ormel::CMD_ENCRYPT_DATA, data_params("k", bytes_of("abc")));
  ASSERT_TRUE(session.ca->call(encrypt));
  ASSERT_TRUE(session.ca->warning_alert(100));  // no_renegotiation
  ASSERT_TRUE(session.ca->call(encrypt));
  ASSERT_TRUE(session.ca->send({}));
  ASSERT_TRUE(session.ca->send({}));
  auto again = session.ca->call(encrypt);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(std::get<TeeResponse::InvokeCommand>(again->v).status, 0u);
  ASSERT_TRUE(session.ca->close_notify());
  EXPECT_TRUE(session.ca->closed_by_peer());
  EXPECT_TRUE(image_->console().wait_for_line(Stream::Out, "Vsock server connection closed"));
  expect_served(*image_);
}

TEST_F(DaemonFaults, AHandshakeThatNeverEndsIsClosedAfterItsTimeLimit) {
  const auto start = Clock::now();
  auto silent = connect_many(*image_, 1, {});
  ASSERT_EQ(silent.size(), 1u);
  expect_served(*image_);  // served meanwhile
  const auto limit = std::chrono::seconds(gantrel::kHandshakeTimeoutSeconds);
  ASSERT_TRUE(closed_within(silent[0], std::chrono::duration_cast<std::chrono::milliseconds>(limit + 20s)));
  EXPECT_GE(Clock::now() - start, limit);
  EXPECT_TRUE(err_line("Failed to handle vsock request: TLS handshake not finished within " +
                       std::to_string(gantrel::kHandshakeTimeoutSeconds) + " s"));
  expect_served(*image_);
}

TEST_F(DaemonFaults, ConnectionsPastTheCapAreClosedAtOnce) {
  // gantrel raised its soft descriptor limit to the hard one at start.
  rlimit limit{};
  ASSERT_EQ(prlimit(gantrel_, RLIMIT_NOFILE, nullptr, &limit), 0);
  const size_t cap = gantrel::connection_cap(gantrel::kMaxConnections, limit.rlim_cur);
  // With all but one slot held by silent connections, a CA is served.
  // gantrel accepts in the order of the connects, so the CA comes after them.
  auto held = connect_many(*image_, cap - 1, {});
  ASSERT_EQ(held.size(), cap - 1);
  {
    auto ca = test_ca::Ca::connect(image_->vsock_path());
    ASSERT_TRUE(ca) << ca.error();
    // Holding the last slot: the next one is closed as soon as it is accepted.
    auto refused = connect_many(*image_, 1, {});
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_TRUE(closed_within(refused[0], 5s));
    EXPECT_TRUE((*ca)->call(TeeRequest{TeeRequest::OpenSession{std::string(ormel::kOrmelUuid), 0, {}}}));
  }
  EXPECT_TRUE(err_line("Vsock server refused a connection: " + std::to_string(cap) + " connections are open"));
  std::printf("cap %zu: %zu silent connections held while a CA was served\n", cap, held.size());
  held.clear();
  ASSERT_TRUE(gantrel_idle());
  expect_served(*image_);
}

class DaemonThreadFaults : public DaemonFaults {
 protected:
  void SetUp() override {
    // While the file exists no thread starts (gantrel's server threads are
    // running by then; nothing here opens a session, so the TAs start none).
    bring_up({THREADS_OFF_SWITCH, {"TEE_TEST_NO_THREADS_FILE=/tmp/no-threads"}});
  }
};

TEST_F(DaemonThreadFaults, AConnectionWhoseThreadCannotStartIsClosedAndTheServerGoesOn) {
  std::ofstream(tmp_ / "no-threads") << "";
  auto unserved = connect_many(*image_, 2, {});
  ASSERT_EQ(unserved.size(), 2u);
  for (auto& connection : unserved) EXPECT_TRUE(closed_within(connection, 20s));
  std::filesystem::remove(tmp_ / "no-threads");
  EXPECT_TRUE(eventually([&] {
    return std::ranges::count(err(), "failed to spawn thread: Resource temporarily unavailable (os error 11)") == 2;
  }));
  expect_served(*image_);
}

}  // namespace
}  // namespace image_test
