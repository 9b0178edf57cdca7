// The whole image as it runs on the target, on this machine: teeboot in a
// mount namespace of its own (tee-nsrun) with the built programs at their
// fixed paths, a folder of the test as /tmp, a folder of the test as the host
// TEE kernel's storage root, and the vsock stand-in preloaded, which teeboot
// hands on to every program in the unchanged environment. All programs share
// teeboot's standard output and standard error, captured line by line.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "process.h"

namespace image_test {

inline constexpr std::string_view kGantrelPath = "/tee/gantrel";
inline constexpr std::string_view kTaslinPath = "/tee/taslin";
inline constexpr std::string_view kOrmelPath = "/tee/ormel";

using gantrel_test::Process;
using gantrel_test::Stream;

class Image {
 public:
  // What a test adds to every program's environment: a library preloaded
  // after the stand-in (a host path; none when empty) and variables.
  struct Extras {
    std::string preload;
    std::vector<std::string> env;
  };

  // Starts teeboot; `tmp_dir` becomes the namespace's /tmp (keep it short:
  // the unix socket paths lie in it) and `storage_dir` the storage root.
  Image(const std::string& tmp_dir, const std::string& storage_dir, const Extras& extras = {});
  // Ends every program that still runs.
  ~Image();
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  // Waits until teeboot has started all three programs and gantrel has
  // registered both TAs; false when that does not happen (a guard against a
  // hang, not a measure of speed).
  bool wait_until_ready();

  // The socket through which a CA reaches gantrel's vsock port.
  std::string vsock_path() const;
  // The process id of the program at `path` (one of the three), or -1 when
  // teeboot did not start it. Known once wait_until_ready has succeeded.
  pid_t pid_of(std::string_view path) const;
  // Sends `signal` to the program at `path` and waits until it has gone.
  void kill(std::string_view path, int signal);
  // Ends the three programs by their process ids with SIGTERM (they have no
  // orderly shutdown) and returns teeboot's exit status once it has
  // reported them all.
  int shut_down();

  Process& console() { return *teeboot_; }

 private:
  void find_children();

  std::string tmp_dir_;
  std::unique_ptr<Process> teeboot_;
  std::map<std::string, pid_t, std::less<>> children_;
  bool down_ = false;  // shut down: every program has ended and been reaped
};

}  // namespace image_test
