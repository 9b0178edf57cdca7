// A small trusted application for the framework's system tests. Its hooks
// and commands append one line each to the file below (in the TA's own
// /tmp), so a test sees which hooks ran in which order.
#pragma once

#include <string_view>

inline constexpr std::string_view kSampleTaUuid = "5e7d1c2a-3b4f-4a6e-9d8c-7b6a5f4e3d2c";
inline constexpr std::string_view kSampleTaHookLog = "/tmp/hooks.log";
// Shorter than the build setting, so the tests of the time limit are quick.
inline constexpr int kSampleTaTimeLimitMs = 400;

enum SampleCommand : unsigned {
  kSampleEdit = 0,     // reverses p0's buffer, sets p1.a = p1.a + p1.b; succeeds
  kSampleRefuse = 1,   // fails with TEE_ERROR_BAD_PARAMETERS
  kSampleGiveUp = 9,   // a fatal error on the session thread
};
