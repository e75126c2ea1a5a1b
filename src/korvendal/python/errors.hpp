// Errors crossing between Python and C++.
//
// A Python exception reaching C++ becomes the base::Error of the same kind
// name when base has one (ValueError -> base::ValueError). Any other class is
// raised as its nearest known base class in Python's hierarchy, keeping the
// Python class name as kind() (IndentationError is caught as
// base::SyntaxError and reports "IndentationError"). The message is always
// Python's str() of the exception.
//
// A base::Error reaching Python becomes the built-in exception of its kind
// name, or of its nearest C++ base kind that Python knows.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/errors.hpp"

namespace korvendal::python {

template <class Base>
class PythonError : public Base {
 public:
  PythonError(std::string kind, std::string message)
      : Base(std::move(message)), kind_(std::move(kind)) {}
  const char* kind() const noexcept override { return kind_.c_str(); }

 private:
  std::string kind_;
};

// Throws the base::Error for a Python exception class name and the names of
// its base classes (most derived first, as in the class's __mro__).
[[noreturn]] void throw_error(const std::string& kind, const std::vector<std::string>& mro,
                              std::string message);

// Installs the C++ -> Python translation of base::Error (once; GIL held).
void register_error_translator();

}  // namespace korvendal::python
