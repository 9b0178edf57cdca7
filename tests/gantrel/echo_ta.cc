// A trivial TA on the framework for gantrel's system tests and benchmark:
// command 0 reverses parameter 0's buffer; any other command fails with
// TEE_ERROR_NOT_SUPPORTED.
#include <algorithm>

#include "harness_uuid.h"
#include "nolva_utee/ta_manager.h"

namespace {

struct EchoTa {
  void open_session() const {}
  void close_session() const {}
  nolva_utee::TaResult<> invoke_command(uint32_t command_id, nolva_utee::Parameters& params) const {
    if (command_id != 0) {
      return tee_base::err(nolva_utee::Error(nolva_utee::Error::Code::TEE_ERROR_NOT_SUPPORTED));
    }
    std::reverse(params[0].buffer.begin(), params[0].buffer.end());
    return {};
  }
};

}  // namespace

int main() { nolva_utee::ta_main<EchoTa>(gantrel_test::kEchoTaUuid); }
