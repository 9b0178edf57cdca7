# The three texts from which gantrel derives its TLS pre-shared key (SM3 of
# their concatenation); the second is also the PSK identity the server expects.
# A CA must be built with the same three values. The defaults are for
# development only: a deployment sets its own, e.g.
#   cmake -DPSK_TEXT_1=... -DPSK_IDENTITY=... -DPSK_TEXT_3=...
set(PSK_TEXT_1 "tee-dev-text-1" CACHE STRING "First pre-shared key text: exactly 14 printable ASCII bytes")
set(PSK_IDENTITY "tee-dev1" CACHE STRING "PSK identity, second key text: exactly 8 printable ASCII bytes")
set(PSK_TEXT_3 "tee-text-3" CACHE STRING "Third pre-shared key text: exactly 10 printable ASCII bytes")

function(tee_check_psk_text name length)
  set(value "${${name}}")
  string(LENGTH "${value}" actual)
  # Printable ASCII is 0x20 to 0x7E; CMake strings hold bytes, so a multi-byte
  # UTF-8 character would fail the length or the character check.
  if(NOT actual EQUAL length OR NOT value MATCHES "^[ -~]+$")
    message(FATAL_ERROR "${name} must be exactly ${length} printable ASCII bytes, not \"${value}\"")
  endif()
endfunction()
tee_check_psk_text(PSK_TEXT_1 14)
tee_check_psk_text(PSK_IDENTITY 8)
tee_check_psk_text(PSK_TEXT_3 10)

# As C string literals for the compile definitions that include/gantrel/constants.h reads.
function(tee_c_string_literal out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()
tee_c_string_literal(psk_text_1_literal "${PSK_TEXT_1}")
tee_c_string_literal(psk_identity_literal "${PSK_IDENTITY}")
tee_c_string_literal(psk_text_3_literal "${PSK_TEXT_3}")
