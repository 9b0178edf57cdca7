/*
 * Turns each ormel and taslin command into a request with its parameters in fixed slots, sends it
 * over the session's connection, and reduces the answer to a status with bytes or a yes or no.
 * TaClient owns the connection, while OrmelClient and TaslinClient only refer to it and must not
 * outlive it. A failed call or an answer of the wrong kind is an error, but a command that the TA
 * refuses is a result with a nonzero status.
 */
#include "ta_client.h"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "ormel/ta.h"
#include "taslin/ta.h"

namespace image_test {
namespace {

using nolva_utee::ParamType;
using nolva_utee::Parameter;
using nolva_utee::Parameters;
using nolva_utee::TeeRequest;
using nolva_utee::TeeResponse;

Parameter memref_input(Bytes bytes) {
  return {std::move(bytes), 0, 0, ParamType::TEE_PARAM_TYPE_MEMREF_INPUT};
}
// Sent empty. The TA's bytes come back in the same slot of the answer, so the slot given to
// output_of must match the position used here.
Parameter memref_output() { return {{}, 0, 0, ParamType::TEE_PARAM_TYPE_MEMREF_OUTPUT}; }
Parameter value_output() { return {{}, 0, 0, ParamType::TEE_PARAM_TYPE_VALUE_OUTPUT}; }

// A request has four slots; those a command does not use stay default-constructed.
Parameters params(Parameter p0, Parameter p1, Parameter p2 = {}, Parameter p3 = {}) {
  return Parameters{{std::move(p0), std::move(p1), std::move(p2), std::move(p3)}};
}

// The command's output buffer in `slot`, or nothing when it failed.
CaResult<Output> output_of(CaResult<Invoked> invoked, size_t slot) {
  if (!invoked) return tee_base::err(std::move(invoked).error());
  Invoked& answer = invoked.value();
  Output out{answer.status, {}};
  // On a failure status the slot is not read and the bytes stay empty.
  if (answer.status == 0) out.bytes = std::move(answer.params[slot].buffer);
  return out;
}

// The command's yes or no in `a` of `slot`.
CaResult<Flag> flag_of(CaResult<Invoked> invoked, size_t slot) {
  if (!invoked) return tee_base::err(std::move(invoked).error());
  const Invoked& answer = invoked.value();
  // Only 1 counts as yes. A failed command also gives no, so a caller that must tell the two apart
  // checks the status.
  return Flag{answer.status, answer.status == 0 && answer.params[slot].a == 1};
}

// A command that takes a name (key id or box) and data, and hands back its
// output in p2, as ormel's two commands and taslin's encryption do.
CaResult<Output> name_and_data_command(TaClient& session, uint32_t command, std::string_view name, const Bytes& data) {
  // The name is in slot 0, the data in slot 1 and the output in slot 2.
  return output_of(session.invoke(command, params(memref_input(bytes_of(name)), memref_input(data), memref_output())),
                   2);
}

}  // namespace

// Takes the characters without a terminator: "abc" becomes 3 bytes.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

CaResult<std::unique_ptr<TaClient>> TaClient::open(const std::string& vsock_path, std::string_view uuid) {
  TEE_TRY_ASSIGN(std::unique_ptr<test_ca::Ca> ca, test_ca::Ca::connect(vsock_path));
  TEE_TRY_ASSIGN(TeeResponse answer, ca->call(TeeRequest{TeeRequest::OpenSession{std::string(uuid), 0, {}}}));
  // get_if gives null when the answer holds another kind of response.
  const auto* opened = std::get_if<TeeResponse::OpenSession>(&answer.v);
  if (opened == nullptr) return tee_base::err(std::string("open session: not an open-session answer"));
  if (opened->status != 0) return tee_base::err(fmt::format("open session: status 0x{:08x}", opened->status));
  // The constructor is private, out of make_unique's reach, so a client comes only from here, with
  // a session already open.
  return std::unique_ptr<TaClient>(new TaClient(std::move(ca), opened->session_id));
}

CaResult<Invoked> TaClient::invoke(uint32_t command_id, const Parameters& params) {
  TEE_TRY_ASSIGN(TeeResponse answer,
                 ca_->call(TeeRequest{TeeRequest::InvokeCommand{session_id_, command_id, params}}));
  // Not const, unlike in open and close, so that the parameters can be moved out instead of
  // copied.
  auto* invoked = std::get_if<TeeResponse::InvokeCommand>(&answer.v);
  if (invoked == nullptr) return tee_base::err(std::string("invoke command: not an invoke-command answer"));
  // A nonzero status is passed on as a result here, whereas open and close turn it into an error.
  return Invoked{std::move(invoked->params), invoked->status};
}

CaResult<void> TaClient::close() {
  TEE_TRY_ASSIGN(TeeResponse answer, ca_->call(TeeRequest{TeeRequest::CloseSession{session_id_}}));
  const auto* closed = std::get_if<TeeResponse::CloseSession>(&answer.v);
  if (closed == nullptr) return tee_base::err(std::string("close session: not a close-session answer"));
  if (closed->status != 0) return tee_base::err(fmt::format("close session: status 0x{:08x}", closed->status));
  // Reached only when the TA has confirmed the close; an earlier failure returns without a
  // close-notify.
  return ca_->close_notify();
}

CaResult<Output> OrmelClient::encrypt(std::string_view key_id, const Bytes& plaintext) {
  return name_and_data_command(session_, ormel::CMD_ENCRYPT_DATA, key_id, plaintext);
}

CaResult<Output> OrmelClient::decrypt(std::string_view key_id, const Bytes& ciphertext) {
  return name_and_data_command(session_, ormel::CMD_DECRYPT_DATA, key_id, ciphertext);
}

CaResult<Output> TaslinClient::generate(std::string_view box) {
  // With no data to send, the output moves up to slot 1.
  return output_of(session_.invoke(taslin::CMD_GENERATE_BOX_KEY, params(memref_input(bytes_of(box)), memref_output())),
                   1);
}

CaResult<Flag> TaslinClient::exists(std::string_view box) {
  return flag_of(session_.invoke(taslin::CMD_BOX_KEY_EXISTS, params(memref_input(bytes_of(box)), value_output())), 1);
}

CaResult<Output> TaslinClient::encrypt(std::string_view box, const Bytes& plaintext) {
  return name_and_data_command(session_, taslin::CMD_ENCRYPT_BOX_DATA, box, plaintext);
}

CaResult<Output> TaslinClient::decrypt(std::string_view box, const Bytes& auth, const Bytes& ciphertext) {
  // Three inputs fill slots 0 to 2, which leaves slot 3 for the plaintext.
  return output_of(session_.invoke(taslin::CMD_DECRYPT_BOX_DATA,
                                   params(memref_input(bytes_of(box)), memref_input(auth), memref_input(ciphertext),
                                          memref_output())),
                   3);
}

CaResult<Flag> TaslinClient::verify(std::string_view box, const Bytes& auth) {
  // The auth value takes slot 1, so the flag is in slot 2 rather than in slot 1 as for exists and
  // remove.
  return flag_of(session_.invoke(taslin::CMD_VERIFY_BOX_KEY,
                                 params(memref_input(bytes_of(box)), memref_input(auth), value_output())),
                 2);
}

CaResult<Flag> TaslinClient::remove(std::string_view box) {
  return flag_of(session_.invoke(taslin::CMD_DELETE_BOX_KEY, params(memref_input(bytes_of(box)), value_output())), 1);
}

}  // namespace image_test
