#include "teeboot/teeboot.h"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "tee/console.h"
#include "teeboot/child.h"

namespace teeboot {
namespace {

const std::string kGantrelPath = "/tee/gantrel";
const std::string kTaslinPath = "/tee/taslin";
const std::string kOrmelPath = "/tee/ormel";

// The only ordering between the programs: the TAs register with gantrel when
// they start, and nothing checks that it is listening by then.
constexpr std::chrono::seconds kStartPause{1};

struct StartEntry {
  const std::string& path;
  std::optional<Child> child;
};

}  // namespace

void main() {
  tee_base::print_line("tee_init: starting");
  std::optional<Child> gantrel = spawn_app(kGantrelPath);
  if (!gantrel) {
    tee_base::print_line("tee_init: failed to start gantrel, aborting");
    return;
  }
  tee_base::print_line("tee_init: gantrel started");

  std::this_thread::sleep_for(kStartPause);
  std::optional<Child> taslin = spawn_app(kTaslinPath);
  tee_base::print_line(taslin ? "tee_init: taslin started" : "tee_init: failed to start taslin");
  std::optional<Child> ormel = spawn_app(kOrmelPath);
  tee_base::print_line(ormel ? "tee_init:  ormel started" : "tee_init: failed to start ormel");

  // Strictly in start order: a TA that ends early is reported only after
  // gantrel has ended.
  const std::array<StartEntry, 3> table{{
      {kGantrelPath, gantrel},
      {kTaslinPath, taslin},
      {kOrmelPath, ormel},
  }};
  for (const StartEntry& entry : table) {
    if (!entry.child) continue;
    tee_base::IoResult<ExitStatus> status = entry.child->wait();
    if (status) {
      tee_base::println("tee_init: {} exited with {}", entry.path, status->to_string());
    } else {
      tee_base::println("tee_init: failed to wait {}: {}", entry.path, status.error().to_string());
    }
  }
}

}  // namespace teeboot
