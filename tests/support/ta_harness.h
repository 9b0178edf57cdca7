// A TA program under test as a real process: it runs under tee-nsrun in a
// mount namespace of its own whose /tmp is a private folder of the test
// (plus any further binds), and the test plays the manager daemon on the
// TA's "/tmp/server.sock" and the relay of a CA on "/tmp/{uuid}.sock".
// Output is read from pipes with a generous patience, so a broken TA fails
// the test instead of hanging it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nolva_utee/unix_socket.h"
#include "nolva_utee/wire.h"
#include "scratch_dir.h"

namespace ta_test {

// Reads one end of a pipe.
class PipeReader {
 public:
  explicit PipeReader(int fd) : fd_(fd) {}
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader();

  // The next line without its line feed, waiting for it; none at the end.
  std::optional<std::string> line();
  // Whatever has arrived so far, without waiting.
  std::string available();
  // Everything up to the end of the stream.
  std::string rest();

 private:
  bool fill(int timeout_ms);

  int fd_;
  std::string buffered_;
};

struct Bind {
  std::string source;  // on the host
  std::string target;  // absolute, inside the namespace
};

// One run of a program under tee-nsrun with its standard output and error on
// pipes. Killed and reaped on destruction if it is still running.
class TaProcess {
 public:
  // `environment`: VAR=value settings added for the program (through
  // /usr/bin/env inside the namespace).
  TaProcess(const std::string& nsrun, const std::string& program, const std::vector<Bind>& binds,
            const std::vector<std::string>& environment = {});
  TaProcess(const TaProcess&) = delete;
  TaProcess& operator=(const TaProcess&) = delete;
  ~TaProcess();

  PipeReader& out() { return *stdout_; }
  PipeReader& err() { return *stderr_; }

  // The next n lines of standard output (fewer if it ends first).
  std::vector<std::string> lines(size_t n);

  struct Ending {
    int exit_status;  // -1 when it did not exit normally
    std::string rest_of_stdout;
    std::string stderr_text;
  };
  Ending wait_for_end();
  // Ends it with SIGKILL and reaps it.
  void kill();
  pid_t pid() const { return pid_; }
  // Whether it has not ended yet (reaps it if it has).
  bool running();
  // How it ended, once running() has said it has: the signal that ended it,
  // or 0 when it exited.
  int end_signal() const { return end_signal_; }

 private:
  pid_t pid_ = -1;
  int end_signal_ = 0;
  std::optional<PipeReader> stdout_;
  std::optional<PipeReader> stderr_;
};

// A TA with its own /tmp folder, as the manager daemon and a CA see it.
class TaHarness {
 public:
  // tmp_dir becomes the TA's /tmp; it must be short enough for socket paths.
  TaHarness(std::string nsrun, std::string program, std::string uuid, std::string tmp_dir,
            std::vector<Bind> extra_binds = {});
  TaHarness(const TaHarness&) = delete;
  TaHarness& operator=(const TaHarness&) = delete;

  // Listens as the daemon, starts the TA, checks its registration record and
  // its two start-up lines. Use with ASSERT_NO_FATAL_FAILURE.
  void start();
  // VAR=value settings for the runs that follow (LD_PRELOAD, say).
  void set_environment(std::vector<std::string> environment) { environment_ = std::move(environment); }
  // Kills the TA and closes the daemon's side.
  void stop();

  // Sends bytes on a new request connection, closes its sending side and
  // returns everything the TA answered before closing its side.
  std::vector<uint8_t> exchange(const std::vector<uint8_t>& bytes);
  // A new connection to the TA's request socket (a test failure if none).
  std::optional<nolva_utee::UnixStream> connect_as_ca();
  // One framed request; the decoded answer (a test failure if none).
  std::optional<nolva_utee::TeeResponse> request(const nolva_utee::TeeRequest& request);
  // One command on an open session: the answer's status and parameters (a
  // test failure, and status 0xFFFFFFFF, for no invoke-command answer).
  std::pair<uint32_t, nolva_utee::Parameters> invoke(uint32_t session, uint32_t command,
                                                     nolva_utee::Parameters params);
  // Opens a session, checks the TA's three lines about it and returns its id
  // (0 after a test failure).
  uint32_t open_session();
  // Runs the program once more with the same binds and nobody listening as
  // the daemon, to its end.
  TaProcess::Ending run_without_daemon();

  TaProcess& process() { return *ta_; }
  std::string host_path(std::string_view name) const { return tmp_dir_ + "/" + std::string(name); }

 private:
  std::string nsrun_;
  std::string program_;
  std::string uuid_;
  std::string tmp_dir_;
  std::vector<Bind> binds_;
  std::vector<std::string> environment_;
  std::optional<nolva_utee::UnixListener> daemon_;
  std::optional<nolva_utee::UnixStream> registration_;
  std::optional<TaProcess> ta_;
};

// Whether a path the TA sees lies in its /tmp, and its name there.
constexpr bool lies_in_ta_tmp(std::string_view ta_path) { return ta_path.starts_with("/tmp/"); }
constexpr std::string_view name_in_ta_tmp(std::string_view ta_path) { return ta_path.substr(5); }

// The whole content of a file (empty when there is none).
std::string file_text(const std::string& path);

// A request for one command on a session.
nolva_utee::TeeRequest invoke_command(uint32_t session, uint32_t command, nolva_utee::Parameters params);
// An invoke-command answer's status and parameters; status 0xFFFFFFFF and
// none for any other answer or none at all.
std::pair<uint32_t, nolva_utee::Parameters> invoked(const std::optional<nolva_utee::TeeResponse>& response);

// The frame on a TA socket around one record.
std::vector<uint8_t> framed(const std::vector<uint8_t>& record);
// The frame around one encoded request.
std::vector<uint8_t> framed(const nolva_utee::TeeRequest& request);

}  // namespace ta_test
