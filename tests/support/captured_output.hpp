// Captures what the system prints (the program-wide output stream) for the
// length of a scope.
//
//   test_support::CapturedOutput out;
//   ... code that prints ...
//   EXPECT_EQ(out.text(), "...");
#pragma once

#include <memory>
#include <sstream>
#include <string>

#include "base/output.hpp"

namespace test_support {

class CapturedOutput {
 public:
  CapturedOutput() : stream_(std::make_shared<std::ostringstream>()), saved_(base::swap_out(stream_)) {}
  ~CapturedOutput() { base::swap_out(saved_); }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;
  std::string text() const { return stream_->str(); }

 private:
  std::shared_ptr<std::ostringstream> stream_;
  std::shared_ptr<std::ostream> saved_;
};

}  // namespace test_support
