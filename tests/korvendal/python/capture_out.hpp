// Captures the program-wide output stream for the life of the object.
#pragma once

#include <memory>
#include <sstream>
#include <string>

#include "base/output.hpp"

namespace kvtest {

class CaptureOut {
 public:
  CaptureOut() : buf_(std::make_shared<std::ostringstream>()) { saved_ = base::swap_out(buf_); }
  ~CaptureOut() { base::swap_out(saved_); }
  std::string text() const { return buf_->str(); }

 private:
  std::shared_ptr<std::ostringstream> buf_;
  std::shared_ptr<std::ostream> saved_;
};

}  // namespace kvtest
