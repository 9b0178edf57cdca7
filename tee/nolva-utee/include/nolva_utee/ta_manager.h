// The process frame of a trusted application: TAManager registers the TA's
// UUID with the manager daemon on "/tmp/server.sock", serves the TA's own
// socket "/tmp/{uuid}.sock" one connection (one framed request and its
// answer) at a time on the main thread, keeps the table of open sessions and
// runs one thread per session, which calls the TA.
//
// Failures stay with their connection: a request connection that fails (an
// early end, a reset, a broken pipe, a frame that is too long or does not
// decode, a peer that does not send its frame or take its answer within the
// time limit) is closed with a line on standard error, and so is one the
// listener could not accept; the TA serves the next. A session that would
// pass the cap, or whose thread cannot start, is refused with an error code.
//
// A TA program's main is
//   int main() { nolva_utee::ta_main<MyTa>(kMyUuid); }
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>

#include "nolva_utee/channel.h"
#include "nolva_utee/error.h"
#include "nolva_utee/request_inbox.h"
#include "nolva_utee/run_error.h"
#include "nolva_utee/socket_paths.h"
#include "nolva_utee/ta_socket_frame.h"
#include "nolva_utee/unix_socket.h"
#include "nolva_utee/wire.h"
#include "tee/console.h"
#include "tee/fatal.h"

namespace nolva_utee {

// What a TA implements. The framework makes one object (without arguments)
// and shares it between the main thread and every session thread, so its
// operations must be safe to call from any thread.
//  - open_session: on the main thread, once at start and once per opened session.
//  - close_session: on the session's thread, once per closed session.
//  - invoke_command: on the session's thread; may change any field of params,
//    which go back to the caller as the TA left them.
template <class T>
concept TrustedApplication =
    std::default_initializable<T> && requires(const T& ta, uint32_t command_id, Parameters& params) {
      { ta.open_session() } -> std::same_as<void>;
      { ta.close_session() } -> std::same_as<void>;
      { ta.invoke_command(command_id, params) } -> std::same_as<TaResult<>>;
    };

// Build settings (CMake cache variables of the same names).
inline constexpr size_t kMaxSessions = TEE_TA_MAX_SESSIONS;
inline constexpr std::chrono::milliseconds kRequestTimeLimit{TEE_TA_REQUEST_TIME_LIMIT_MS};
inline constexpr size_t kMaxPendingConnections = TEE_TA_MAX_PENDING_CONNECTIONS;

// The status of an open-session answer that opened nothing: the session cap
// is reached, or the session's thread could not start.
inline constexpr uint32_t kSessionRefused = Error(Error::Code::TEE_ERROR_BUSY).code();
inline constexpr uint32_t kSessionThreadFailed = Error(Error::Code::TEE_ERROR_OUT_OF_MEMORY).code();

// Starts a detached thread running `body`; throws std::system_error when the
// thread cannot start.
using ThreadStarter = std::function<void(std::function<void()> body)>;

struct ManagerSettings {
  // Open sessions at most; one more is refused with kSessionRefused.
  size_t max_sessions = kMaxSessions;
  // How long a request connection may take to deliver its frame after it was
  // accepted, and to take the answer once it is written.
  std::chrono::milliseconds request_time_limit = kRequestTimeLimit;
  // Tests put in one that fails.
  ThreadStarter start_thread = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
};

// The answer a session thread sends back, once, for one message.
using ReplySender = channel::Sender<TeeResponse>;

// From the main thread to one session thread.
struct SessionMessage {
  struct Invoke {
    uint32_t command_id = 0;
    Parameters params;
    ReplySender reply;
  };
  struct Close {
    ReplySender reply;
  };
  std::variant<Invoke, Close> v;
};

namespace detail {

// Connects to the registration socket and writes the registration record
// whole; the returned connection must stay open for the TA's life.
tee_base::IoResult<UnixStream> register_uuid(std::string_view uuid);

// Removes a stale file at path (a failure is ignored), then binds there.
tee_base::IoResult<UnixListener> listen_for_requests(const std::string& path);

// The line for an open refused because the session's thread did not start.
void session_thread_failed(uint32_t session_id, const std::system_error& error);
// The line for an open refused at the session cap.
void session_cap_reached(size_t open_sessions);

}  // namespace detail

// Body of a session thread: serves messages until Close or until the
// channel ends (every sender gone), which ends it without close_session.
template <TrustedApplication TA>
void session_thread(std::shared_ptr<const TA> ta, channel::Receiver<SessionMessage> messages) {
  for (;;) {
    auto message = messages.recv();
    if (!message) return;
    if (auto* invoke = std::get_if<SessionMessage::Invoke>(&message->v)) {
      const TaResult<> result = ta->invoke_command(invoke->command_id, invoke->params);
      // The main thread always waits for the answer; a failed send is ignored.
      (void)invoke->reply.send(
          TeeResponse{TeeResponse::InvokeCommand{std::move(invoke->params), status_of(result)}});
    } else {
      auto& close = std::get<SessionMessage::Close>(message->v);
      ta->close_session();
      (void)close.reply.send(TeeResponse{TeeResponse::CloseSession{0}});
      return;
    }
  }
}

// Owned by the main thread, which alone touches the session table and the
// id counter, so no lock guards them. The counter is atomic all the same:
// each id comes from one fetch-and-add, which costs nothing on one thread
// and stays unique should sessions ever be opened from another.
template <TrustedApplication TA>
class TAManager {
 public:
  explicit TAManager(std::string uuid, ManagerSettings settings = {})
      : uuid_(std::move(uuid)), settings_(std::move(settings)), ta_(std::make_shared<const TA>()) {}

  TAManager(const TAManager&) = delete;
  TAManager& operator=(const TAManager&) = delete;

  // Registers, binds the request socket and serves until a failure that is
  // not one connection's (a session thread that ended inside a command),
  // which it returns. The registration connection, the listener and the
  // current connection close on return; the socket file stays and the next
  // start replaces it.
  tee_base::Result<void, RunError> run_ta() {
    ta_->open_session();
    TEE_TRY_ASSIGN(UnixStream registration, detail::register_uuid(uuid_));
    tee_base::println("TA registered with UUID: {}", uuid_);
    const std::string path = ta_socket_path(uuid_);
    TEE_TRY_ASSIGN(UnixListener listener, detail::listen_for_requests(path));
    tee_base::println("TA listening on socket: \"{}\"", path);
    RequestInbox inbox(listener, settings_.request_time_limit, kMaxPendingConnections);
    for (;;) {
      RequestInbox::Delivered delivered = inbox.next();
      TEE_TRY(serve(delivered.connection, delivered.record));
    }
  }

  // One decoded request, as the serve loop handles it. Returns the answer,
  // or none for TeeRequest::Reserved, which has no meaning: its connection
  // is closed without an answer and the TA goes on serving.
  tee_base::Result<std::optional<TeeResponse>, RunError> handle_request(TeeRequest request) {
    if (auto* invoke = std::get_if<TeeRequest::InvokeCommand>(&request.v)) {
      TEE_TRY_ASSIGN(TeeResponse response, handle_invoke_command(std::move(*invoke)));
      return std::optional(std::move(response));
    }
    if (auto* close = std::get_if<TeeRequest::CloseSession>(&request.v)) {
      TEE_TRY_ASSIGN(TeeResponse response, handle_close_session(close->session_id));
      return std::optional(std::move(response));
    }
    if (std::holds_alternative<TeeRequest::OpenSession>(request.v)) {
      // The request's uuid, open_param and params are not looked at.
      return std::optional(handle_open_session());
    }
    return std::optional<TeeResponse>();
  }

  // Takes the next id, starts the session's thread and runs the TA's open
  // hook. Refused (session id 0 and an error status, nothing opened) at the
  // session cap or when the thread cannot start.
  TeeResponse handle_open_session() {
    if (sessions_.size() >= settings_.max_sessions) {
      detail::session_cap_reached(sessions_.size());
      return TeeResponse{TeeResponse::OpenSession{0, kSessionRefused}};
    }
    const uint32_t id = next_session_id_.fetch_add(1, std::memory_order_acq_rel);
    tee_base::println("Opening session with ID: {}", id);
    auto [sender, receiver] = channel::unbounded<SessionMessage>();
    // The thread first, so that a session is never said to be open without one.
    try {
      auto messages = std::make_shared<channel::Receiver<SessionMessage>>(std::move(receiver));
      settings_.start_thread([ta = ta_, messages] { session_thread<TA>(ta, std::move(*messages)); });
    } catch (const std::system_error& error) {
      detail::session_thread_failed(id, error);
      return TeeResponse{TeeResponse::OpenSession{0, kSessionThreadFailed}};
    }
    ta_->open_session();
    tee_base::println("Session {} opened successfully", id);
    // After the counter wraps onto an id still open, the old entry's sender
    // is dropped here and its thread ends without close_session.
    sessions_.insert_or_assign(id, std::move(sender));
    return TeeResponse{TeeResponse::OpenSession{id, 0}};
  }

  size_t open_sessions() const { return sessions_.size(); }

  // For tests: where the id counter goes on (it starts at 1 and wraps).
  void set_next_session_id(uint32_t id) { next_session_id_.store(id, std::memory_order_release); }

 private:
  static constexpr uint32_t kItemNotFound = Error(Error::Code::TEE_ERROR_ITEM_NOT_FOUND).code();

  // Fails only for what is not this connection's own failure; a failure of
  // the connection itself closes it with a line on standard error.
  tee_base::Result<void, RunError> serve(UnixStream& connection, std::span<const uint8_t> record) {
    auto request = TeeRequest::decode(record);
    if (!request) {
      detail::connection_dropped(request.error());
      return {};
    }
    TEE_TRY_ASSIGN(std::optional<TeeResponse> response, handle_request(std::move(*request)));
    if (!response) return {};
    // A peer that does not take its answer in time holds the TA no longer.
    connection.set_deadline(std::chrono::steady_clock::now() + settings_.request_time_limit);
    if (auto written = write_frame(connection, response->encode()); !written) {
      detail::connection_dropped(written.error());
    }
    return {};
  }

  tee_base::Result<TeeResponse, RunError> handle_close_session(uint32_t session_id) {
    tee_base::println("Closing session with ID: {}", session_id);
    auto entry = sessions_.find(session_id);
    if (entry == sessions_.end()) {
      tee_base::println("Session {} not found", session_id);
      return TeeResponse{TeeResponse::CloseSession{kItemNotFound}};
    }
    // Out of the table before the answer, so later requests for this id get
    // the not-found answer; this was the session's last sender.
    channel::Sender<SessionMessage> session = std::move(entry->second);
    sessions_.erase(entry);
    auto [reply, answer] = channel::unbounded<TeeResponse>();
    TEE_TRY(session.send(SessionMessage{SessionMessage::Close{std::move(reply)}}));
    TEE_TRY_ASSIGN(TeeResponse response, answer.recv());
    return response;
  }

  tee_base::Result<TeeResponse, RunError> handle_invoke_command(TeeRequest::InvokeCommand request) {
    tee_base::println("Invoking command {} on session {}", request.command_id, request.session_id);
    auto entry = sessions_.find(request.session_id);
    if (entry == sessions_.end()) {
      tee_base::println("Session {} not found", request.session_id);
      return TeeResponse{TeeResponse::InvokeCommand{std::move(request.params), kItemNotFound}};
    }
    auto [reply, answer] = channel::unbounded<TeeResponse>();
    TEE_TRY(entry->second.send(SessionMessage{
        SessionMessage::Invoke{request.command_id, std::move(request.params), std::move(reply)}}));
    // Blocks without time-out; fails only when the session thread ended
    // while handling the message.
    TEE_TRY_ASSIGN(TeeResponse response, answer.recv());
    return response;
  }

  std::string uuid_;
  ManagerSettings settings_;
  std::shared_ptr<const TA> ta_;
  std::unordered_map<uint32_t, channel::Sender<SessionMessage>> sessions_;
  std::atomic<uint32_t> next_session_id_{1};
};

// Runs TA's manager and ends the process with "Failed to run TA: {error}"
// (exit status 101) when the serve loop fails.
template <TrustedApplication TA>
[[noreturn]] void ta_main(std::string_view uuid, ManagerSettings settings = {}) {
  tee_base::init_process();
  TAManager<TA> manager{std::string(uuid), std::move(settings)};
  auto result = manager.run_ta();
  tee_base::fatalf("Failed to run TA: {}", result.error().to_string());
}

}  // namespace nolva_utee
