/*
 * Carries out the commands that create, delete, look up and use named box keys. invoke_command is
 * the gate: it checks the command id, the parameter types and, except when generating, that the
 * name in slot 0 is UTF-8, then calls one function per command. Requests and answers share the
 * same params, and a command changes them only after its storage and cipher steps have succeeded,
 * so an error leaves them as sent. Nothing here keeps state between calls; what lasts is the box
 * key in storage.
 */
#include "taslin/ta.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "corvi_utee/tee_api.h"
#include "corvi_utee/trace.h"
#include "nolva_utee/wire_codec.h"
#include "taslin/file_box_algo.h"
#include "taslin/file_box_key.h"

namespace taslin {
namespace {

using corvi_utee::Trace;
using nolva_utee::Error;
using nolva_utee::Parameters;
using nolva_utee::TaResult;
using Code = nolva_utee::Error::Code;
using P = nolva_utee::ParamType;

// The param-types word of each command, by command id.
constexpr std::array<uint32_t, 6> kParamTypes = {
    nolva_utee::TEE_PARAM_TYPES(P::TEE_PARAM_TYPE_MEMREF_INPUT, P::TEE_PARAM_TYPE_MEMREF_OUTPUT,
                                P::TEE_PARAM_TYPE_NONE, P::TEE_PARAM_TYPE_NONE),
    nolva_utee::TEE_PARAM_TYPES(P::TEE_PARAM_TYPE_MEMREF_INPUT, P::TEE_PARAM_TYPE_VALUE_OUTPUT,
                                P::TEE_PARAM_TYPE_NONE, P::TEE_PARAM_TYPE_NONE),
    nolva_utee::TEE_PARAM_TYPES(P::TEE_PARAM_TYPE_MEMREF_INPUT, P::TEE_PARAM_TYPE_VALUE_OUTPUT,
                                P::TEE_PARAM_TYPE_NONE, P::TEE_PARAM_TYPE_NONE),
    nolva_utee::TEE_PARAM_TYPES(P::TEE_PARAM_TYPE_MEMREF_INPUT, P::TEE_PARAM_TYPE_MEMREF_INPUT,
                                P::TEE_PARAM_TYPE_MEMREF_OUTPUT, P::TEE_PARAM_TYPE_NONE),
    nolva_utee::TEE_PARAM_TYPES(P::TEE_PARAM_TYPE_MEMREF_INPUT, P::TEE_PARAM_TYPE_MEMREF_INPUT,
                                P::TEE_PARAM_TYPE_MEMREF_INPUT, P::TEE_PARAM_TYPE_MEMREF_OUTPUT),
    nolva_utee::TEE_PARAM_TYPES(P::TEE_PARAM_TYPE_MEMREF_INPUT, P::TEE_PARAM_TYPE_MEMREF_INPUT,
                                P::TEE_PARAM_TYPE_VALUE_OUTPUT, P::TEE_PARAM_TYPE_NONE),
};
// Each slot takes four bits, slot 0 lowest: 0x6555 reads from the right as three input buffers and
// one output buffer.
static_assert(kParamTypes[0] == 0x65 && kParamTypes[4] == 0x6555 && kParamTypes[5] == 0x255);

TaResult<> bad_parameters() { return tee_base::err(Error(Code::TEE_ERROR_BAD_PARAMETERS)); }

std::string name_of(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The box's key and IV, read for one encryption or decryption.
struct CipherKey {
  nolva_utee::SecretBytes key;
  nolva_utee::SecretBytes iv;
};

// The lengths from box_cipher_info size both buffers before qv_get_box_key gets them. An error
// from either step is passed on, such as "item not found" for a box without a key.
TaResult<CipherKey> read_cipher_key(const std::string& name) {
  TEE_TRY_ASSIGN(const BoxCipherInfo info, box_cipher_info());
  CipherKey cipher_key{nolva_utee::SecretBytes(info.key_len), nolva_utee::SecretBytes(info.iv_len)};
  TEE_TRY(qv_get_box_key(cipher_key.key, cipher_key.iv, name));
  return cipher_key;
}

// Generating asks for no key_auth, also when it replaces a box key.
TaResult<> generate_box_key(Parameters& params) {
  TEE_TRY_ASSIGN(const BoxKey box_key, qv_generate_box_key());
  if (!nolva_utee::is_valid_utf8(params[0].buffer)) return bad_parameters();
  // The inner copy returns the position just after key_auth, and the outer copy puts the key
  // there. With a key_auth of 32 bytes and a key of 16, the key fills bytes 32 to 47.
  nolva_utee::SecretBytes auth_and_key(box_key.key_auth.size() + box_key.key.size());
  std::copy(box_key.key.begin(), box_key.key.end(),
            std::copy(box_key.key_auth.begin(), box_key.key_auth.end(), auth_and_key.begin()));
  // Saving comes before the answer is written, so a failed save never hands out a key that storage
  // does not hold. The IV is stored but not returned.
  TEE_TRY(qv_save_box_key(auth_and_key, box_key.iv, name_of(params[0].buffer)));
  params[0].buffer.clear();
  // The caller's copy: the answer hands it on.
  params[1].buffer.assign(auth_and_key.begin(), auth_and_key.end());
  return {};
}

// Deleting asks for no key_auth.
TaResult<> delete_box_key(const std::string& name, Parameters& params) {
  TEE_ObjectHandle object = nullptr;
  const TEE_Result opened = TEE_OpenPersistentObject(TEE_STORAGE_PRIVATE, name.data(), name.size(),
                                                     TEE_DATA_FLAG_ACCESS_WRITE_META, &object);
  if (opened != TEE_SUCCESS) {
    Trace::_print("TA Taslin: failed to open object\n");
    return tee_base::err(Error::from_code(opened));
  }
  // A failing deletion ends the TA inside the call.
  TEE_CloseAndDeletePersistentObject(object);
  params[0].buffer.clear();
  params[1].a = 1;
  return {};
}

// A box without a key is a successful answer of 0, unlike in the other commands, where a missing
// object is an error.
TaResult<> box_key_exists(const std::string& name, Parameters& params) {
  TEE_TRY_ASSIGN(const bool exists, qv_box_key_is_exist(name));
  params[0].buffer.clear();
  params[1].a = exists ? 1 : 0;
  return {};
}

// Encryption asks for no key_auth: whoever names the box can encrypt.
TaResult<> encrypt_box(const std::string& name, Parameters& params) {
  TEE_TRY_ASSIGN(const CipherKey cipher_key, read_cipher_key(name));
  auto ciphertext = encrypt_box_data(cipher_key.key, cipher_key.iv, params[1].buffer);
  if (!ciphertext) {
    Trace::_print("TA Taslin: failed to encrypt_box_data: {}\n", library_error_text(ciphertext.error()));
    return tee_base::err(Error(Code::TEE_ERROR_GENERIC));
  }
  params[0].buffer.clear();
  params[1].buffer.clear();
  params[2].buffer = std::move(ciphertext).value();
  return {};
}

TaResult<> decrypt_box(const std::string& name, Parameters& params) {
  // Two different refusals: an auth value of the wrong length is an error from qv_verify_box_key,
  // while one of the right length that does not match gives false and ends as access denied.
  // Either way the cipher key is not read.
  TEE_TRY_ASSIGN(const bool authentic, qv_verify_box_key(params[1].buffer, name));
  if (!authentic) {
    Trace::_print("TA Taslin: key auth 验证失败\n");
    return tee_base::err(Error(Code::TEE_ERROR_ACCESS_DENIED));
  }
  TEE_TRY_ASSIGN(const CipherKey cipher_key, read_cipher_key(name));
  auto plaintext = decrypt_box_data(cipher_key.key, cipher_key.iv, params[2].buffer);
  if (!plaintext) {
    Trace::_print("TA Taslin: failed to decrypt_box_data: {}\n", library_error_text(plaintext.error()));
    return tee_base::err(Error(Code::TEE_ERROR_GENERIC));
  }
  params[0].buffer.clear();
  // Wiping has to come before clear(), which only sets the size to zero and leaves the bytes in
  // the vector's memory.
  nolva_utee::wipe(params[1].buffer);  // the presented auth value
  params[1].buffer.clear();
  params[2].buffer.clear();
  params[3].buffer = std::move(plaintext).value();
  return {};
}

// A mismatch is an answer, not a failure.
TaResult<> verify_box_key(const std::string& name, Parameters& params) {
  TEE_TRY_ASSIGN(const bool authentic, qv_verify_box_key(params[1].buffer, name));
  params[0].buffer.clear();
  nolva_utee::wipe(params[1].buffer);  // the presented auth value
  params[1].buffer.clear();
  // Slot 2 is a value output, but a caller may still have sent bytes in its buffer; they are
  // dropped from the answer.
  params[2].buffer.clear();
  params[2].a = authentic ? 1 : 0;
  return {};
}

}  // namespace

void TA::open_session() const { Trace::_print("[+] TA open session\n"); }

void TA::close_session() const { Trace::_print("[+] TA close session\n"); }

TaResult<> TA::invoke_command(uint32_t command_id, Parameters& params) const {
  Trace::_print("[+] TA invoke command\n");
  // This must stay ahead of the table lookup, which has no bounds check of its own.
  if (command_id >= kParamTypes.size()) return tee_base::err(Error(Code::TEE_ERROR_NOT_SUPPORTED));
  const uint32_t expected = kParamTypes[command_id];
  const uint32_t types = params.param_types();
  // The whole word must match, unused slots included: an in/out buffer in slot 1 of command 0
  // gives 0x75 instead of 0x65 and is refused.
  if (types != expected) {
    Trace::_print("TA Taslin: cmd '{}' param types 不匹配，期望 0x{:08x}，实际 0x{:08x}\n", command_id, expected,
                  types);
    return bad_parameters();
  }
  // Generating checks the name only after it has made the key.
  if (command_id == CMD_GENERATE_BOX_KEY) return generate_box_key(params);
  if (!nolva_utee::is_valid_utf8(params[0].buffer)) return bad_parameters();
  const std::string name = name_of(params[0].buffer);
  switch (command_id) {
    case CMD_DELETE_BOX_KEY: return delete_box_key(name, params);
    case CMD_BOX_KEY_EXISTS: return box_key_exists(name, params);
    case CMD_ENCRYPT_BOX_DATA: return encrypt_box(name, params);
    case CMD_DECRYPT_BOX_DATA: return decrypt_box(name, params);
    // Only the verify command can get here. An id added to kParamTypes without a case of its own
    // would also be run as a verification.
    default: return verify_box_key(name, params);
  }
}

}  // namespace taslin
