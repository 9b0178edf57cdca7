// What the gantrel system tests share: the real gantrel in a private mount
// namespace (tee-nsrun) whose /tmp is a folder of the test, with the vsock
// stand-in preloaded; TAs built on the framework, and scripted TAs played by
// the test itself, on the same folder.
#pragma once

#include <atomic>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ca.h"
#include "harness_uuid.h"
#include "nolva_utee/unix_socket.h"
#include "process.h"
#include "scratch_dir.h"

namespace gantrel_test {

using test_ca::Bytes;

struct GantrelOptions {
  bool vsock_shim = true;  // without it gantrel binds the real AF_VSOCK port
  bool no_worker_threads = false;  // only gantrel's main thread can start threads
};

// gantrel under tee-nsrun with `dir` as its /tmp.
std::unique_ptr<Process> start_gantrel(const ta_test::ScratchDir& dir, GantrelOptions options = {});
// The framework's echo TA under tee-nsrun with `dir` as its /tmp.
std::unique_ptr<Process> start_echo_ta(const ta_test::ScratchDir& dir);

// The stand-in's unix socket for gantrel's vsock port, seen from the test.
std::string vsock_path(const ta_test::ScratchDir& dir);
// Waits until gantrel listens on both sockets (a guard against a hang).
bool wait_until_serving(Process& gantrel, const ta_test::ScratchDir& dir);

// Registers `uuid` as a TA does and keeps the connection open.
nolva_utee::UnixStream register_ta(const ta_test::ScratchDir& dir, std::string_view uuid);
// Writes raw registration bytes and closes (or, with no bytes, just closes).
void send_registration_bytes(const ta_test::ScratchDir& dir, const Bytes& bytes);

// A TA played by the test on "/tmp/{uuid}.sock": for each connection it reads
// one frame and answers with the next scripted bytes (then closes).
class ScriptedTa {
 public:
  ScriptedTa(const ta_test::ScratchDir& dir, std::string uuid, std::vector<Bytes> answers);
  ~ScriptedTa();
  // The frames received so far (length prefix included).
  std::vector<Bytes> frames() const;
  int connections() const { return connections_.load(); }

 private:
  std::string path_;
  std::vector<Bytes> answers_;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  mutable std::mutex lock_;
  std::vector<Bytes> frames_;
  int listener_ = -1;
  std::thread thread_;
};

Bytes le32(uint32_t value);
Bytes open_session(std::string_view uuid);
Bytes invoke(uint32_t session, uint32_t command, std::string_view text);
Bytes close_session(uint32_t session);

}  // namespace gantrel_test
