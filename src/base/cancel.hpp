// Cancellation of work in progress: a source that cancels, tokens that see it.
//
//   base::CancelSource source;
//   base::CancelToken token = source.token();
//   auto reg = token.on_cancel([&] { wake_up(); });  // at once if already cancelled
//   ... token.cancelled() ... token.wait_for(100ms) ... token.throw_if_cancelled();
//   source.cancel("the client cancelled the request");   // from any thread
//
// A default-made token is never cancelled. Cancelling is once: later calls
// change nothing (the first reason stays). Callbacks run on the thread that
// cancels, one after another, so keep them short (set a flag, notify); one
// registered after the cancellation runs at once on the registering thread.
// A Registration, when it ends, removes its callback; if that callback is
// running on another thread at that moment, it waits for it to return.
//
// The current token is a thread's ambient cancellation, installed for a scope
// with CancelScope: the MCP framework installs the token of the tool call it
// runs, and code far below (a measurement task's sweep loop) consults
// `current_cancel_token()` without every layer in between passing it on.
//
// The program's stop is a token of its own (program_stop_token): a serving
// program cancels it as it begins to stop (SIGTERM), so that waits that no
// call's token covers (a tool set's load at start) end too.
//
// Errors: `throw_if_cancelled` throws CancelledError with the reason.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/errors.hpp"

namespace base {

// Work stopped because it was cancelled; the message gives the reason.
class CancelledError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "CancelledError"; }
};

namespace detail {
struct CancelState;
}

class CancelToken {
 public:
  // Removes its callback when it ends (see the file comment).
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void reset();

   private:
    friend class CancelToken;
    Registration(std::shared_ptr<detail::CancelState> state, std::uint64_t id)
        : state_(std::move(state)), id_(id) {}
    std::shared_ptr<detail::CancelState> state_;
    std::uint64_t id_ = 0;
  };

  CancelToken() = default;  // never cancelled

  bool cancelled() const;
  // The reason given to cancel(); empty while not cancelled.
  std::string reason() const;
  // Waits until cancelled or the time has passed; returns cancelled().
  bool wait_for(std::chrono::steady_clock::duration timeout) const;
  // CancelledError with the reason when cancelled.
  void throw_if_cancelled() const;
  // Calls `callback` once, when the token is cancelled (at once if it is).
  [[nodiscard]] Registration on_cancel(std::function<void()> callback) const;
  // Whether a source stands behind it (a default-made token has none).
  bool can_be_cancelled() const { return state_ != nullptr; }

 private:
  friend class CancelSource;
  explicit CancelToken(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::CancelState> state_;
};

class CancelSource {
 public:
  CancelSource();
  CancelToken token() const;
  // Cancels with a reason; returns whether this call was the one that did.
  bool cancel(std::string reason = "cancelled");
  bool cancelled() const;

 private:
  std::shared_ptr<detail::CancelState> state_;
};

// The calling thread's current token (a never-cancelled one outside every
// CancelScope).
CancelToken current_cancel_token();

// Makes `token` the thread's current token for the scope's life; scopes nest.
class CancelScope {
 public:
  explicit CancelScope(CancelToken token);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  CancelToken saved_;
};

// The program's stop: the token of the innermost live ProgramStopScope, or
// one never cancelled. Any thread may ask.
CancelToken program_stop_token();

// Makes `token` the program's stop for the scope's life; scopes nest.
class ProgramStopScope {
 public:
  explicit ProgramStopScope(CancelToken token);
  ~ProgramStopScope();
  ProgramStopScope(const ProgramStopScope&) = delete;
  ProgramStopScope& operator=(const ProgramStopScope&) = delete;

 private:
  CancelToken saved_;
};

}  // namespace base
