#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "nolva_utee/ta_manager.h"
#include "sample_ta.h"

namespace {

using nolva_utee::Error;
using nolva_utee::Parameters;
using nolva_utee::TaResult;

// Opens and closes the log on each call, so no descriptor is held between hooks; if the open
// fails, the line is dropped and the hook carries on.
void note(const std::string& line) {
  const std::string text = line + "\n";
  int fd = ::open(std::string(kSampleTaHookLog).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

struct SampleTa {
  void open_session() const { note("open"); }
  void close_session() const { note("close"); }
  TaResult<> invoke_command(uint32_t command_id, Parameters& params) const {
    note("invoke " + std::to_string(command_id));
    switch (command_id) {
      case kSampleEdit:
        std::reverse(params[0].buffer.begin(), params[0].buffer.end());
        params[1].a += params[1].b;
        return {};
      case kSampleRefuse:
        return tee_base::err(Error(Error::Code::TEE_ERROR_BAD_PARAMETERS));
      case kSampleGiveUp:
        tee_base::fatal("sample TA gave up");
      default:
        return tee_base::err(Error(Error::Code::TEE_ERROR_NOT_SUPPORTED));
    }
  }
};

}  // namespace

int main() {
  nolva_utee::ta_main<SampleTa>(kSampleTaUuid,
                                {.request_time_limit = std::chrono::milliseconds(kSampleTaTimeLimitMs)});
}
