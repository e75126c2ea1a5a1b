// Exception hierarchy named after the error kinds that the system's messages use.
//
// Every error carries its exact message text; `what()` returns it unchanged and
// `kind()` returns the kind's name ("KeyError", "ValueError", ...). Kinds mirror
// Python's built-in hierarchy so that a caller catching `LookupError` also
// catches `KeyError` and `IndexError`, and so on.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace base {

class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  virtual const char* kind() const noexcept { return "Exception"; }
  // "Kind: message", or just "Kind" when the message is empty.
  std::string formatted() const {
    if (message_.empty()) return kind();
    return std::string(kind()) + ": " + message_;
  }

 protected:
  // For kinds whose message a handler may reword before raising it again.
  void set_message(std::string message) { message_ = std::move(message); }

 private:
  std::string message_;
};

#define BASE_DEFINE_ERROR(Name, Parent)                             \
  class Name : public Parent {                                      \
   public:                                                          \
    using Parent::Parent;                                           \
    const char* kind() const noexcept override { return #Name; }    \
  };

BASE_DEFINE_ERROR(LookupError, Error)
BASE_DEFINE_ERROR(KeyError, LookupError)
BASE_DEFINE_ERROR(IndexError, LookupError)
BASE_DEFINE_ERROR(ValueError, Error)
BASE_DEFINE_ERROR(UnicodeError, ValueError)
BASE_DEFINE_ERROR(TypeError, Error)
BASE_DEFINE_ERROR(AttributeError, Error)
BASE_DEFINE_ERROR(RuntimeError, Error)
BASE_DEFINE_ERROR(NotImplementedError, RuntimeError)
BASE_DEFINE_ERROR(RecursionError, RuntimeError)
BASE_DEFINE_ERROR(OSError, Error)
BASE_DEFINE_ERROR(FileNotFoundError, OSError)
BASE_DEFINE_ERROR(FileExistsError, OSError)
BASE_DEFINE_ERROR(PermissionError, OSError)
BASE_DEFINE_ERROR(IsADirectoryError, OSError)
BASE_DEFINE_ERROR(ConnectionError, OSError)
BASE_DEFINE_ERROR(ConnectionRefusedError, ConnectionError)
BASE_DEFINE_ERROR(TimeoutError, OSError)
BASE_DEFINE_ERROR(ArithmeticError, Error)
BASE_DEFINE_ERROR(ZeroDivisionError, ArithmeticError)
BASE_DEFINE_ERROR(OverflowError, ArithmeticError)
BASE_DEFINE_ERROR(SyntaxError, Error)
BASE_DEFINE_ERROR(IndentationError, SyntaxError)
BASE_DEFINE_ERROR(AssertionError, Error)
BASE_DEFINE_ERROR(ImportError, Error)
// An allocation that failed (std::bad_alloc), told in words where a call or
// request stops because of it: see kOutOfMemory.
BASE_DEFINE_ERROR(MemoryError, Error)
BASE_DEFINE_ERROR(ModuleNotFoundError, ImportError)

// Warnings raised as errors (the "error" action of base/warnings.hpp).
BASE_DEFINE_ERROR(Warning, Error)
BASE_DEFINE_ERROR(UserWarning, Warning)
BASE_DEFINE_ERROR(DeprecationWarning, Warning)

// A text that is valid syntax but not a literal (a name, a call, an operator
// on non-numbers): the literal reader's own kind, distinct from SyntaxError.
BASE_DEFINE_ERROR(NotALiteralError, ValueError)

#undef BASE_DEFINE_ERROR

// What a call or request that stops for a failed allocation says of it,
// after the name of what stopped ("rabi: out of memory (an allocation
// failed); ...").
inline constexpr const char* kOutOfMemory = "out of memory (an allocation failed)";

}  // namespace base
