// The box-key store over host storage: the buffer sizes qv_get_box_key
// refuses before it opens anything.
#include "taslin/file_box_key.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "in_process_ta.h"

namespace taslin {
namespace {

using Bytes = std::vector<uint8_t>;
using Code = nolva_utee::Error::Code;

// Joins the pieces, so a comparison does not depend on how the trace was split.
std::string trace_of(const corvi_utee::testing::ScriptedKernel& kernel) {
  std::string trace;
  for (const std::string& piece : kernel.trace_pieces()) trace += piece;
  return trace;
}

class TaslinBoxKeyStore : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so each test gets its own kernel.
  ta_test::TempStorageKernel kernel{"taslin"};
};

TEST_F(TaslinBoxKeyStore, GetRefusesBuffersOfAnotherSize) {
  // A whole 64-byte object is in place, which leaves the buffer sizes as the only reason to
  // refuse.
  const Bytes whole(64, 7);
  ta_test::write_file(kernel.object_path("b1"), whole);
  const struct {
    size_t key, iv;
  } sizes[] = {{15, 16}, {17, 16}, {16, 15}, {16, 17}, {0, 0}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(testing::Message() << size.key << " and " << size.iv);
    // Makes the count of opens below belong to this pass alone.
    kernel.scripted().clear_calls();
    Bytes key(size.key), iv(size.iv);
    const auto got = qv_get_box_key(key, iv, "b1");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), nolva_utee::Error(Code::TEE_ERROR_OVERFLOW));
    EXPECT_EQ(trace_of(kernel.scripted()), "TA Taslin: qv_get_box_key: 缓冲区大小错误\n");
    EXPECT_EQ(kernel.scripted().calls(corvi_utee::SYS_STORAGE_OPEN).size(), 0u);
    // The buffers still hold the zeros they were made with, so a refused call wrote nothing into
    // them.
    EXPECT_EQ(key, Bytes(size.key));
    EXPECT_EQ(iv, Bytes(size.iv));
  }
}

}  // namespace
}  // namespace taslin
