// The compile context that the measurement system hands to circuit builders.
//
// The system uses only its dot-separated-key `query`. Every context carries a
// serial number unique within the process, so memoised lookups can be keyed
// by context identity without ever using a raw address.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "base/value.hpp"

namespace base {

class Context {
 public:
  Context() : serial_(next_serial()) {}
  Context(const Context&) : serial_(next_serial()) {}
  Context& operator=(const Context&) { return *this; }
  virtual ~Context() = default;

  // Value under a dot-separated key; a sub-mapping for an inner key. A key
  // that is not stored raises base::KeyError naming the key.
  virtual Value query(std::string_view key) const = 0;

  std::uint64_t serial() const { return serial_; }

 private:
  static std::uint64_t next_serial() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
  }
  std::uint64_t serial_;
};

}  // namespace base
