/*
 * Derives the pre-shared key as one SM3 digest over three texts fed in order. No separator or
 * length goes between them, so only their concatenation counts. MdContext frees the mbedtls
 * context on each return path, and a failing mbedtls step comes back as a TlsError with the
 * library's code.
 */
#include "gantrel/psk.h"

#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>

namespace gantrel {
namespace {

// Owns an mbedtls message-digest context.
class MdContext {
 public:
  MdContext() { mbedtls_md_init(&ctx_); }
  ~MdContext() { mbedtls_md_free(&ctx_); }
  MdContext(const MdContext&) = delete;
  MdContext& operator=(const MdContext&) = delete;
  mbedtls_md_context_t* get() { return &ctx_; }

 private:
  mbedtls_md_context_t ctx_;
};

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

Result<Psk> derive_psk(std::string_view text_1, std::string_view identity, std::string_view text_3) {
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SM3);
  if (info == nullptr) return tee_base::err(TlsError{MBEDTLS_ERR_MD_FEATURE_UNAVAILABLE});
  MdContext md;
  if (int rc = mbedtls_md_setup(md.get(), info, 0); rc != 0) return tee_base::err(TlsError{rc});
  if (int rc = mbedtls_md_starts(md.get()); rc != 0) return tee_base::err(TlsError{rc});
  // Where one text ends and the next begins leaves no trace: "ab", "c", "d" gives the same key as
  // "a", "bc", "d".
  for (std::string_view text : {text_1, identity, text_3}) {
    if (int rc = mbedtls_md_update(md.get(), bytes_of(text), text.size()); rc != 0) {
      return tee_base::err(TlsError{rc});
    }
  }
  Psk key{};
  // SM3 writes 32 bytes here without being told the size of key, so Psk must hold at least that
  // many.
  if (int rc = mbedtls_md_finish(md.get(), key.data()); rc != 0) {
    mbedtls_platform_zeroize(key.data(), key.size());
    return tee_base::err(TlsError{rc});
  }
  return key;
}

Result<Psk> generate_psk() { return derive_psk(PSK_TEXT_1, PSK_IDENTITY, PSK_TEXT_3); }

}  // namespace gantrel
