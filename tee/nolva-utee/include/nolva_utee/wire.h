// The records that travel between a CA, the manager daemon and the TAs, in
// the compact field encoding of wire_codec.h. Every record is an enumeration
// (its variant index, then that variant's fields) or a plain group of fields
// in a fixed order; nothing carries a tag, count, version or checksum.
// The byte layout, with worked examples, is in docs/wire-records.md.
//
// Decoders read one record from the front of their input and ignore any
// bytes after it. The codecs keep no state and may run on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "nolva_utee/wire_codec.h"

namespace nolva_utee {

// In memory each enumerator has its GlobalPlatform value; on the wire it is
// written as its index 0 to 6 (there is no type with the value 4).
enum class ParamType : uint32_t {
  TEE_PARAM_TYPE_NONE = 0,
  TEE_PARAM_TYPE_VALUE_INPUT = 1,
  TEE_PARAM_TYPE_VALUE_OUTPUT = 2,
  TEE_PARAM_TYPE_VALUE_INOUT = 3,
  TEE_PARAM_TYPE_MEMREF_INPUT = 5,
  TEE_PARAM_TYPE_MEMREF_OUTPUT = 6,
  TEE_PARAM_TYPE_MEMREF_INOUT = 7,
};

// The param-types word a command handler compares with what it expects.
constexpr uint32_t TEE_PARAM_TYPES(ParamType t0, ParamType t1, ParamType t2, ParamType t3) {
  return static_cast<uint32_t>(t0) | static_cast<uint32_t>(t1) << 4 |
         static_cast<uint32_t>(t2) << 8 | static_cast<uint32_t>(t3) << 12;
}

// One parameter of a command. Every parameter carries a buffer, a and b
// whatever its type; only a TA's command handler interprets them.
struct Parameter {
  std::vector<uint8_t> buffer;
  uint32_t a = 0;
  uint32_t b = 0;
  ParamType param_type = ParamType::TEE_PARAM_TYPE_NONE;

  void encode(std::vector<uint8_t>& out) const;
  static WireResult<Parameter> decode(WireReader& in);

  bool operator==(const Parameter&) const = default;
};

// Exactly four parameters, slots 0 to 3, encoded back to back without a count.
struct Parameters {
  std::array<Parameter, 4> params;

  Parameter& operator[](size_t slot) { return params[slot]; }
  const Parameter& operator[](size_t slot) const { return params[slot]; }

  // TEE_PARAM_TYPES of the four param_type fields.
  uint32_t param_types() const;

  void encode(std::vector<uint8_t>& out) const;
  static WireResult<Parameters> decode(WireReader& in);

  bool operator==(const Parameters&) const = default;
};

// A request of a CA to a TA.
struct TeeRequest {
  struct OpenSession {  // index 0
    std::string uuid;
    uint32_t open_param = 0;
    Parameters params;
    bool operator==(const OpenSession&) const = default;
  };
  struct CloseSession {  // index 1
    uint32_t session_id = 0;
    bool operator==(const CloseSession&) const = default;
  };
  struct InvokeCommand {  // index 2
    uint32_t session_id = 0;
    uint32_t command_id = 0;
    Parameters params;
    bool operator==(const InvokeCommand&) const = default;
  };
  struct Reserved {  // index 3: one value to which no program gives a meaning
    uint32_t value = 0;
    bool operator==(const Reserved&) const = default;
  };

  std::variant<OpenSession, CloseSession, InvokeCommand, Reserved> v;

  static WireResult<TeeRequest> decode(std::span<const uint8_t> bytes);
  // For clients and tests; no program of the system sends requests.
  std::vector<uint8_t> encode() const;

  bool operator==(const TeeRequest&) const = default;
};

// A TA's answer to one request. status: 0 for success, else a TEE result code.
struct TeeResponse {
  struct OpenSession {  // index 0
    uint32_t session_id = 0;
    uint32_t status = 0;
    bool operator==(const OpenSession&) const = default;
  };
  struct CloseSession {  // index 1
    uint32_t status = 0;
    bool operator==(const CloseSession&) const = default;
  };
  struct InvokeCommand {  // index 2
    Parameters params;
    uint32_t status = 0;
    bool operator==(const InvokeCommand&) const = default;
  };
  struct Reserved {  // index 3: no program produces it
    uint32_t value = 0;
    bool operator==(const Reserved&) const = default;
  };

  std::variant<OpenSession, CloseSession, InvokeCommand, Reserved> v;

  std::vector<uint8_t> encode() const;
  // For clients and tests; no program of the system reads answers.
  static WireResult<TeeResponse> decode(std::span<const uint8_t> bytes);

  bool operator==(const TeeResponse&) const = default;
};

// The registration a TA sends once to the manager daemon, without a frame.
struct TARequest {
  struct Register {  // index 0, the only variant
    std::string uuid;
    bool operator==(const Register&) const = default;
  };

  std::variant<Register> v;

  std::vector<uint8_t> encode() const;
  static WireResult<TARequest> decode(std::span<const uint8_t> bytes);

  bool operator==(const TARequest&) const = default;
};

}  // namespace nolva_utee
