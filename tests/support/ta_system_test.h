// The fixture of one TA program's system test, for a target made with
// tee_ta_system_test (which defines TA_BIN, NSRUN_BIN, STORAGE_ROOT and
// TRACE_PATH): the TA under tee-nsrun with a scratch folder as its /tmp, and
// a scratch storage folder bound onto the host kernel's storage root.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "scratch_dir.h"
#include "ta_harness.h"
#include "ta_test_values.h"

#if !defined(TA_BIN) || !defined(NSRUN_BIN) || !defined(STORAGE_ROOT) || !defined(TRACE_PATH)
#error "ta_system_test.h belongs to a target made with tee_ta_system_test"
#endif

namespace ta_test {

static_assert(lies_in_ta_tmp(TRACE_PATH), "the trace file must lie in the TA's /tmp");

class TaSystemTest : public ::testing::Test {
 protected:
  // `name` is the TA's folder in storage and starts the scratch folders'
  // names; `uuid` is the TA's.
  TaSystemTest(std::string_view name, std::string_view uuid)
      : tmp(std::string(name) + "-sys"),
        storage(std::string(name) + "-store"),
        ta(NSRUN_BIN, TA_BIN, std::string(uuid), tmp.path(), {{storage.path(), STORAGE_ROOT}}),
        name_(name) {}

  // Starts the TA and opens its first session, which has id 1.
  void start_with_session() {
    ASSERT_NO_FATAL_FAILURE(ta.start());
    ASSERT_EQ(ta.open_session(), 1u);
  }
  // All of the trace file so far.
  std::string trace() const { return file_text(tmp / name_in_ta_tmp(TRACE_PATH)); }
  // A file in the TA's storage folder (empty when there is none).
  Bytes stored_file(std::string_view file) const {
    return bytes(file_text(storage / (name_ + "/" + std::string(file))));
  }
  // Without the manager daemon the program ends at once, after its start-up
  // trace line, with the framework's fatal line.
  void expect_end_when_no_daemon_listens() {
    const auto ending = ta.run_without_daemon();
    EXPECT_EQ(ending.exit_status, 101);
    EXPECT_EQ(ending.rest_of_stdout, "");
    EXPECT_EQ(ending.stderr_text, "Failed to run TA: No such file or directory (os error 2)\n");
    EXPECT_EQ(trace(), "[+] TA open session\n");
  }

  ScratchDir tmp;
  ScratchDir storage;
  TaHarness ta;

 private:
  std::string name_;
};

}  // namespace ta_test
