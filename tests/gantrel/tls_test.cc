// gantrel's TLS server configuration against the test CA's client, over a
// socket pair: suite choice, key, identity and version checks.
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <sys/socket.h>

#include <csignal>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "gantrel/tls.h"
#include "tls_client.h"

namespace {

using gantrel::TlsServerConfig;
using test_ca::TlsOptions;

struct Outcome {
  std::optional<int> client_suite;  // set when the client's handshake completed
  gantrel::Result<void> server = {};
};

// One connection: the server side runs serve_tls_connection on a thread, the
// client handshakes with `options` and, when it got through, sends a
// close-notify (the normal end of a connection).
Outcome connect(const TlsServerConfig& config, const TlsOptions& options) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  mbedtls_net_context server_end{fds[0]}, client_end{fds[1]};
  gantrel::TARegistry registry;
  Outcome outcome;
  std::thread server([&] {
    outcome.server = gantrel::serve_tls_connection(
        config, {&server_end, mbedtls_net_send, mbedtls_net_recv}, registry,
        [](std::string_view) -> tee_base::IoResult<nolva_utee::UnixStream> {
          return tee_base::err(tee_base::IoError::from_kind(tee_base::IoErrorKind::NotFound));
        },
        [] { return false; });
    mbedtls_net_free(&server_end);  // the caller closes the stream
  });
  {
    auto client = test_ca::TlsClient::handshake(options, {&client_end, mbedtls_net_send, mbedtls_net_recv});
    if (client.ok()) {
      outcome.client_suite = (*client)->ciphersuite();
      EXPECT_TRUE((*client)->close_notify().ok());
      // gantrel answers with its own close-notify.
      uint8_t byte;
      auto read = (*client)->read_exact(std::span(&byte, 1));
      EXPECT_FALSE(read.ok());
      if (!read.ok()) {
        EXPECT_EQ(read.error().code, 0);
      }
    } else {
      mbedtls_net_free(&client_end);  // a failed client hangs up at once
    }
  }
  server.join();
  mbedtls_net_free(&client_end);
  return outcome;
}

class TlsServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // As in gantrel: a write to a peer that has gone fails instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    auto created = TlsServerConfig::create();
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    config_ = new std::shared_ptr<const TlsServerConfig>(*created);
  }
  static void TearDownTestSuite() { delete config_; }
  static const TlsServerConfig& config() { return **config_; }

 private:
  static std::shared_ptr<const TlsServerConfig>* config_;
};
std::shared_ptr<const TlsServerConfig>* TlsServer::config_ = nullptr;

TEST_F(TlsServer, ChoosesByItsOwnPreference) {
  struct Case {
    std::vector<int> offered;
    int chosen;
  };
  const Case cases[] = {
      {{0xE024, 0xE025, 0xE026, 0xE027}, 0xE027},
      {{0xE024, 0xE027}, 0xE027},
      {{0xE027, 0xE024}, 0xE027},
      {{0xE024, 0xE025}, 0xE025},
      {{0xE026, 0xE024}, 0xE024},
      {{0xE024}, 0xE024},
  };
  for (const Case& c : cases) {
    TlsOptions options;
    options.suites = c.offered;
    Outcome outcome = connect(config(), options);
    ASSERT_TRUE(outcome.client_suite.has_value());
    EXPECT_EQ(*outcome.client_suite, c.chosen);
    EXPECT_TRUE(outcome.server.ok()) << outcome.server.error().to_string();
  }
}

TEST_F(TlsServer, RefusesOtherKeysIdentitiesSuitesAndVersions) {
  for (const auto& c : test_ca::refused_clients()) {
    SCOPED_TRACE(c.name);
    Outcome outcome = connect(config(), c.options);
    EXPECT_FALSE(outcome.client_suite.has_value());
    ASSERT_FALSE(outcome.server.ok());
    auto* error = std::get_if<gantrel::TlsError>(&outcome.server.error().cause());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, c.server_error) << outcome.server.error().to_string();
  }
}

}  // namespace
