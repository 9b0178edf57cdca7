#include "image.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "gantrel/constants.h"
#include "ormel/ta.h"
#include "preload.h"
#include "taslin/ta.h"

namespace image_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kShimPath = "/tee/vsock-shim.so";
constexpr const char* kTeebootPath = "/tee/teeboot";
constexpr const char* kExtraPreloadPath = "/tee/extra-preload.so";

std::string bind(const std::string& source, std::string_view target) {
  return source + ":" + std::string(target);
}

std::string registered(std::string_view uuid) { return "Registered TA with UUID: " + std::string(uuid); }

// The first argument of a process's command line: the path it was started by.
// A program that the kernel hands to an emulator (a cross build's tests) has
// the emulator's path first, then the program's.
std::string program_of(pid_t pid) {
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
  std::string first;
  std::getline(cmdline, first, '\0');
  if (!first.empty() && first == TEST_EMULATOR) std::getline(cmdline, first, '\0');
  return first;
}

// True once the process has ended but for its exit status: teeboot reaps it
// only later, so until then its main thread is a zombie. The other threads
// may still be ending (and holding the process's sockets) after the main
// thread has become one, so it counts only once they have gone too.
bool gone(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream stat(proc + "/stat");
  if (!stat.is_open()) return true;
  std::string text;
  std::getline(stat, text);
  auto close = text.rfind(')');
  if (close == std::string::npos || text.compare(close + 1, 3, " Z ") != 0) return false;
  std::error_code error;
  auto threads = std::distance(std::filesystem::directory_iterator(proc + "/task", error),
                               std::filesystem::directory_iterator());
  return error || threads <= 1;
}

}  // namespace

Image::Image(const std::string& tmp_dir, const std::string& storage_dir, const Extras& extras)
    : tmp_dir_(tmp_dir) {
  std::vector<std::string> argv{
      NSRUN_BIN,
      "--bind", bind(tmp_dir, "/tmp"),
      "--bind", bind(storage_dir, TEE_HOST_STORAGE_ROOT),
      "--bind", bind(TEEBOOT_BIN, kTeebootPath),
      "--bind", bind(GANTREL_BIN, kGantrelPath),
      "--bind", bind(TASLIN_BIN, kTaslinPath),
      "--bind", bind(ORMEL_BIN, kOrmelPath),
      "--bind", bind(VSOCK_SHIM, kShimPath)};
  std::vector<std::string> libraries{kShimPath};
  if (!extras.preload.empty()) {
    argv.insert(argv.end(), {"--bind", bind(extras.preload, kExtraPreloadPath)});
    libraries.emplace_back(kExtraPreloadPath);
  }
  argv.insert(argv.end(),
              {"--", "/usr/bin/env", "LD_PRELOAD=" + ta_test::preload_list(SANITIZER_RUNTIME, libraries)});
  argv.insert(argv.end(), extras.env.begin(), extras.env.end());
  argv.emplace_back(kTeebootPath);
  teeboot_ = std::make_unique<Process>(std::move(argv));
}

Image::~Image() {
  if (down_) return;
  find_children();
  for (auto& [path, pid] : children_) ::kill(pid, SIGKILL);
}

bool Image::wait_until_ready() {
  Process& out = *teeboot_;
  if (!out.wait_for_line(Stream::Out, "tee_init:  ormel started")) return false;
  if (!out.wait_for_line(Stream::Out, registered(ormel::kOrmelUuid))) return false;
  if (!out.wait_for_line(Stream::Out, registered(taslin::kTaslinUuid))) return false;
  // A TA registers before it binds its own socket.
  for (std::string socket : {vsock_path(), tmp_dir_ + "/" + std::string(ormel::kOrmelUuid) + ".sock",
                             tmp_dir_ + "/" + std::string(taslin::kTaslinUuid) + ".sock"}) {
    struct stat st {};
    for (int i = 0; i < 2000 && stat(socket.c_str(), &st) != 0; ++i) std::this_thread::sleep_for(5ms);
    if (stat(socket.c_str(), &st) != 0) return false;
  }
  for (int i = 0; i < 2000 && children_.size() < 3; ++i) {
    find_children();
    if (children_.size() < 3) std::this_thread::sleep_for(5ms);
  }
  return children_.size() == 3;
}

std::string Image::vsock_path() const { return tmp_dir_ + "/vsock-" + std::to_string(gantrel::kVsockPort) + ".sock"; }

pid_t Image::pid_of(std::string_view path) const {
  auto child = children_.find(path);
  return child == children_.end() ? -1 : child->second;
}

void Image::kill(std::string_view path, int signal) {
  pid_t pid = pid_of(path);
  if (pid <= 0) return;
  ::kill(pid, signal);
  for (int i = 0; i < 4000 && !gone(pid); ++i) std::this_thread::sleep_for(5ms);
}

int Image::shut_down() {
  for (auto& [path, pid] : children_) ::kill(pid, SIGTERM);
  down_ = true;
  return teeboot_->wait();
}

// teeboot's children, by the path each was started with. A child whose
// command line does not show one of the three paths yet (the kernel fills it
// in while it executes the program) is left for the next look.
void Image::find_children() {
  pid_t teeboot = teeboot_->pid();
  std::ifstream list("/proc/" + std::to_string(teeboot) + "/task/" + std::to_string(teeboot) + "/children");
  pid_t pid;
  while (list >> pid) {
    std::string path = program_of(pid);
    if (path == kGantrelPath || path == kTaslinPath || path == kOrmelPath) children_[path] = pid;
  }
}

}  // namespace image_test
