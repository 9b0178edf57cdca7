/*
 * Encodes and decodes the records as plain field sequences through WireWriter and WireReader. An
 * encoder writes the variant index, then the fields of the active alternative; a decoder reads the
 * index, selects the alternative and fills its fields in the same order. Nothing on the wire names
 * a field, so an encode and decode pair must change together. One reader or output vector is
 * passed down through Parameters to Parameter, which keeps nested fields in sequence. The first
 * failing field ends a decode with its error, and no partial record is returned.
 */
#include "nolva_utee/wire.h"

#include "tee/fatal.h"

namespace nolva_utee {
namespace {

// Joins several lambdas into one callable, so that std::visit picks the one whose parameter
// matches the active alternative. An alternative without a lambda fails to compile.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// GlobalPlatform value of each wire index.
constexpr std::array<ParamType, 7> kParamTypeByIndex = {
    ParamType::TEE_PARAM_TYPE_NONE,         ParamType::TEE_PARAM_TYPE_VALUE_INPUT,
    ParamType::TEE_PARAM_TYPE_VALUE_OUTPUT, ParamType::TEE_PARAM_TYPE_VALUE_INOUT,
    ParamType::TEE_PARAM_TYPE_MEMREF_INPUT, ParamType::TEE_PARAM_TYPE_MEMREF_OUTPUT,
    ParamType::TEE_PARAM_TYPE_MEMREF_INOUT,
};

// Inverse of kParamTypeByIndex, by search. The two numberings part after 3:
// TEE_PARAM_TYPE_MEMREF_INPUT is 5 in memory and index 4 on the wire.
uint32_t wire_index(ParamType type) {
  for (uint32_t i = 0; i < kParamTypeByIndex.size(); ++i) {
    if (kParamTypeByIndex[i] == type) return i;
  }
  // Only a cast from an arbitrary number reaches this; writing some other
  // type in its place would corrupt the answer.
  tee_base::fatalf("ParamType value {} has no wire index", static_cast<uint32_t>(type));
}

// Callers pass v.index(), so the order of alternatives in the std::variant is the wire numbering
// and must match the indices the decoders test.
void write_index(std::vector<uint8_t>& out, size_t index) {
  WireWriter(out).u32(static_cast<uint32_t>(index));
}

}  // namespace

// A default parameter takes four zero bytes: buffer length, a, b and type index.
void Parameter::encode(std::vector<uint8_t>& out) const {
  WireWriter w(out);
  w.bytes(buffer);
  w.u32(a);
  w.u32(b);
  w.u32(wire_index(param_type));
}

WireResult<Parameter> Parameter::decode(WireReader& in) {
  Parameter p;
  TEE_TRY_ASSIGN(p.buffer, in.bytes());
  TEE_TRY_ASSIGN(p.a, in.u32());
  TEE_TRY_ASSIGN(p.b, in.u32());
  TEE_TRY_ASSIGN(uint32_t index, in.u32());
  // Must precede the table lookup: indices 0 to 6 exist, 7 and above are refused.
  if (index >= kParamTypeByIndex.size()) return tee_base::err(WireError::UnknownVariant);
  p.param_type = kParamTypeByIndex[index];
  return p;
}

// Slot 0 takes the lowest four bits: types 5, 6, 0, 0 give 0x65.
uint32_t Parameters::param_types() const {
  return TEE_PARAM_TYPES(params[0].param_type, params[1].param_type, params[2].param_type,
                         params[3].param_type);
}

void Parameters::encode(std::vector<uint8_t>& out) const {
  for (const Parameter& p : params) p.encode(out);
}

WireResult<Parameters> Parameters::decode(WireReader& in) {
  Parameters ps;
  for (Parameter& p : ps.params) {
    TEE_TRY_ASSIGN(p, Parameter::decode(in));
  }
  return ps;
}

// The bytes 01 07 decode to CloseSession with session_id 7.
WireResult<TeeRequest> TeeRequest::decode(std::span<const uint8_t> bytes) {
  WireReader in(bytes);
  TEE_TRY_ASSIGN(uint32_t index, in.u32());
  switch (index) {
    case 0: {
      OpenSession r;
      TEE_TRY_ASSIGN(r.uuid, in.text());
      TEE_TRY_ASSIGN(r.open_param, in.u32());
      TEE_TRY_ASSIGN(r.params, Parameters::decode(in));
      return TeeRequest{std::move(r)};
    }
    case 1: {
      CloseSession r;
      TEE_TRY_ASSIGN(r.session_id, in.u32());
      return TeeRequest{r};
    }
    case 2: {
      InvokeCommand r;
      TEE_TRY_ASSIGN(r.session_id, in.u32());
      TEE_TRY_ASSIGN(r.command_id, in.u32());
      TEE_TRY_ASSIGN(r.params, Parameters::decode(in));
      return TeeRequest{std::move(r)};
    }
    case 3: {
      Reserved r;
      TEE_TRY_ASSIGN(r.value, in.u32());
      return TeeRequest{r};
    }
    default:
      return tee_base::err(WireError::UnknownVariant);
  }
}

std::vector<uint8_t> TeeRequest::encode() const {
  std::vector<uint8_t> out;
  write_index(out, v.index());
  // w holds a reference to out, so its writes and params.encode(out) append to one vector in call
  // order.
  WireWriter w(out);
  std::visit(Overloaded{
                 [&](const OpenSession& r) {
                   w.text(r.uuid);
                   w.u32(r.open_param);
                   r.params.encode(out);
                 },
                 [&](const CloseSession& r) { w.u32(r.session_id); },
                 [&](const InvokeCommand& r) {
                   w.u32(r.session_id);
                   w.u32(r.command_id);
                   r.params.encode(out);
                 },
                 [&](const Reserved& r) { w.u32(r.value); },
             },
             v);
  return out;
}

std::vector<uint8_t> TeeResponse::encode() const {
  std::vector<uint8_t> out;
  write_index(out, v.index());
  WireWriter w(out);
  std::visit(Overloaded{
                 [&](const OpenSession& r) {
                   w.u32(r.session_id);
                   w.u32(r.status);
                 },
                 [&](const CloseSession& r) { w.u32(r.status); },
                 [&](const InvokeCommand& r) {
                   // The parameters come before the status here, so a decoder must get through all
                   // four to reach it. With default values the answer is 1 + 16 + 1 = 18 bytes.
                   r.params.encode(out);
                   w.u32(r.status);
                 },
                 [&](const Reserved& r) { w.u32(r.value); },
             },
             v);
  return out;
}

WireResult<TeeResponse> TeeResponse::decode(std::span<const uint8_t> bytes) {
  WireReader in(bytes);
  TEE_TRY_ASSIGN(uint32_t index, in.u32());
  switch (index) {
    case 0: {
      OpenSession r;
      TEE_TRY_ASSIGN(r.session_id, in.u32());
      TEE_TRY_ASSIGN(r.status, in.u32());
      return TeeResponse{r};
    }
    case 1: {
      CloseSession r;
      TEE_TRY_ASSIGN(r.status, in.u32());
      return TeeResponse{r};
    }
    case 2: {
      InvokeCommand r;
      TEE_TRY_ASSIGN(r.params, Parameters::decode(in));
      TEE_TRY_ASSIGN(r.status, in.u32());
      return TeeResponse{std::move(r)};
    }
    case 3: {
      Reserved r;
      TEE_TRY_ASSIGN(r.value, in.u32());
      return TeeResponse{r};
    }
    default:
      return tee_base::err(WireError::UnknownVariant);
  }
}

std::vector<uint8_t> TARequest::encode() const {
  std::vector<uint8_t> out;
  write_index(out, v.index());
  // A uuid of "ab" makes the whole record 00 02 61 62: index, length, text.
  WireWriter(out).text(std::get<Register>(v).uuid);
  return out;
}

WireResult<TARequest> TARequest::decode(std::span<const uint8_t> bytes) {
  WireReader in(bytes);
  TEE_TRY_ASSIGN(uint32_t index, in.u32());
  if (index != 0) return tee_base::err(WireError::UnknownVariant);
  Register r;
  TEE_TRY_ASSIGN(r.uuid, in.text());
  return TARequest{std::move(r)};
}

}  // namespace nolva_utee
