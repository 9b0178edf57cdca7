/*
 * Answers the encrypt and decrypt commands: invoke_command checks the command number, the
 * parameter types and the key id's encoding, then hands copies of the id and the data to encrypt
 * or decrypt. Both fetch the stored key first; encryption creates a missing one, decryption
 * verifies key_auth before using it. No state is kept here between calls, so the key store is the
 * one link between an encryption and its later decryption.
 */
#include "ormel/ta.h"

#include <string>
#include <utility>
#include <vector>

#include "corvi_utee/trace.h"
#include "nolva_utee/wire_codec.h"
#include "ormel/crypto.h"
#include "ormel/key_manager.h"
#include "tee/console.h"

namespace ormel {
namespace {

using nolva_utee::Error;
using Code = nolva_utee::Error::Code;
using Output = TaResult<std::vector<uint8_t>>;

// The key id's first encryption makes and saves its key.
Output encrypt(const std::string& key_id, const std::vector<uint8_t>& data) {
  auto stored = get_key(key_id);
  // Only a missing key may lead to a new one. Any other error, such as a corrupt record, is
  // returned, because save_key would replace the record and data encrypted under the old key could
  // no longer be decrypted.
  if (!stored && stored.error() != Error(Code::TEE_ERROR_ITEM_NOT_FOUND)) return tee_base::err(stored.error());
  Key key;
  if (stored) {
    key = std::move(stored).value();
  } else {
    TEE_TRY_ASSIGN(key, generate_key(key_id));
    // Saved before it is used: if saving fails, no ciphertext goes out under a key that is lost.
    TEE_TRY(save_key(key.key, key.iv, key.key_auth, key_id));
  }
  auto ciphertext = encrypt_data(key.key, key.iv, data);
  if (!ciphertext) {
    tee_base::println("TA Ormel: failed to encrypt_data: {}", library_error_text(ciphertext.error()));
    return tee_base::err(Error(Code::TEE_ERROR_GENERIC));
  }
  return std::move(ciphertext).value();
}

// Decryption never makes a key: a key id without one is refused.
Output decrypt(const std::string& key_id, const std::vector<uint8_t>& data) {
  auto stored = get_key(key_id);
  if (!stored) {
    if (stored.error() == Error(Code::TEE_ERROR_ITEM_NOT_FOUND))
      return tee_base::err(Error(Code::TEE_ERROR_ACCESS_DENIED));
    return tee_base::err(stored.error());
  }
  TEE_TRY_ASSIGN(const bool authentic, verify_key(stored->key_auth, key_id));
  if (!authentic) {
    tee_base::println("TA Ormel: key auth 验证失败");
    return tee_base::err(Error(Code::TEE_ERROR_ACCESS_DENIED));
  }
  auto plaintext = decrypt_data(stored->key, stored->iv, data);
  if (!plaintext) {
    tee_base::println("TA Ormel: failed to decrypt_data: {}", library_error_text(plaintext.error()));
    return tee_base::err(Error(Code::TEE_ERROR_GENERIC));
  }
  return std::move(plaintext).value();
}

}  // namespace

void TA::open_session() const { corvi_utee::Trace::_print("[+] TA open session\n"); }

void TA::close_session() const { corvi_utee::Trace::_print("[+] TA close session\n"); }

nolva_utee::TaResult<> TA::invoke_command(uint32_t command_id, nolva_utee::Parameters& params) const {
  corvi_utee::Trace::_print("[+] TA invoke command\n");
  if (command_id != CMD_ENCRYPT_DATA && command_id != CMD_DECRYPT_DATA)
    return tee_base::err(Error(Code::TEE_ERROR_NOT_SUPPORTED));
  const uint32_t types = params.param_types();
  if (types != kDataParamTypes) {
    tee_base::println("TA Ormel: cmd '{}' param types 不匹配，期望 0x{:08x}，实际 0x{:08x}", command_id,
                      kDataParamTypes, types);
    return tee_base::err(Error(Code::TEE_ERROR_BAD_PARAMETERS));
  }
  const std::vector<uint8_t>& id_bytes = params[0].buffer;
  if (!nolva_utee::is_valid_utf8(id_bytes)) return tee_base::err(Error(Code::TEE_ERROR_BAD_PARAMETERS));
  const std::string key_id(id_bytes.begin(), id_bytes.end());
  const std::vector<uint8_t> data = params[1].buffer;

  // On an error this returns before the parameters are touched, so the caller gets them back as
  // sent; emptying the inputs must stay below it.
  TEE_TRY_ASSIGN(std::vector<uint8_t> output,
                 command_id == CMD_ENCRYPT_DATA ? encrypt(key_id, data) : decrypt(key_id, data));
  params[0].buffer.clear();
  params[1].buffer.clear();
  params[2].buffer = std::move(output);
  return {};
}

}  // namespace ormel
