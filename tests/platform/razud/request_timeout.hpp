// The clients' time for one request, set for a test's span.
#pragma once

#include "platform/razud/client.hpp"

namespace razud_test {

// Sets the time that a client gives each request until the end of its
// scope, and then gives back the one before.
struct RequestTimeout {
  explicit RequestTimeout(double seconds) : saved(platform::razud::request_timeout()) {
    platform::razud::set_request_timeout(seconds);
  }
  ~RequestTimeout() { platform::razud::set_request_timeout(saved); }
  RequestTimeout(const RequestTimeout&) = delete;
  RequestTimeout& operator=(const RequestTimeout&) = delete;
  double saved;
};

}  // namespace razud_test
