// The parameters each command of ormel and taslin expects, as a client fills
// them for a request on a TA's socket.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "nolva_utee/wire.h"
#include "ta_test_values.h"

namespace ta_test {

// ormel's two commands: key id and data in, the output in p2.
inline nolva_utee::Parameters data_params(std::string_view key_id, const Bytes& data) {
  using P = nolva_utee::ParamType;
  nolva_utee::Parameters ps;
  ps[0] = nolva_utee::Parameter{bytes(key_id), 0, 0, P::TEE_PARAM_TYPE_MEMREF_INPUT};
  ps[1] = nolva_utee::Parameter{data, 0, 0, P::TEE_PARAM_TYPE_MEMREF_INPUT};
  ps[2] = nolva_utee::Parameter{{}, 0, 0, P::TEE_PARAM_TYPE_MEMREF_OUTPUT};
  return ps;
}

// The parameter types each of taslin's commands expects, by command id.
inline constexpr std::array<std::array<nolva_utee::ParamType, 4>, 6> kBoxParamTypes = [] {
  using P = nolva_utee::ParamType;
  constexpr P MI = P::TEE_PARAM_TYPE_MEMREF_INPUT, MO = P::TEE_PARAM_TYPE_MEMREF_OUTPUT,
              VO = P::TEE_PARAM_TYPE_VALUE_OUTPUT, NO = P::TEE_PARAM_TYPE_NONE;
  return std::array<std::array<P, 4>, 6>{{{MI, MO, NO, NO}, {MI, VO, NO, NO}, {MI, VO, NO, NO},
                                          {MI, MI, MO, NO}, {MI, MI, MI, MO}, {MI, MI, VO, NO}}};
}();

// taslin's command `command`: the box name, then the bytes of p1 and p2,
// with the types that command expects.
inline nolva_utee::Parameters box_params(uint32_t command, std::string_view name, const Bytes& p1 = {},
                                         const Bytes& p2 = {}) {
  const auto& types = kBoxParamTypes[command];
  nolva_utee::Parameters ps;
  ps[0] = nolva_utee::Parameter{bytes(name), 0, 0, types[0]};
  ps[1] = nolva_utee::Parameter{p1, 0, 0, types[1]};
  ps[2] = nolva_utee::Parameter{p2, 0, 0, types[2]};
  ps[3] = nolva_utee::Parameter{{}, 0, 0, types[3]};
  return ps;
}

}  // namespace ta_test
