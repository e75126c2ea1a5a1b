// A razud-standin child process on an ephemeral port, with its test
// interface: the call log and failure injection.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/value.hpp"
#include "platform/razud/client.hpp"
#include "platform/razud/standin_process.hpp"

namespace family_test {

class Standin {
 public:
  // Seeded from a JSON chip file (a path below the source tree), or empty.
  explicit Standin(const std::optional<std::string>& chip = std::nullopt)
      : process_(args(chip)), link_(platform::razud::connect("RazudServer", "127.0.0.1", process_.port())) {
    forget_calls();
  }

  int port() const { return process_.port(); }
  // A connection of the test's own (its requests are logged too).
  const platform::razud::Connection& link() const { return link_; }

  // The calls since the last `forget_calls`, as (method, args, kwargs) tuples.
  base::Value calls() const { return link_.call("_test_calls"); }
  // The methods called since the last `forget_calls`, in order.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    const base::Value log = calls();
    for (const auto& c : log.as_list()) out.push_back(c.items()[0].as_text());
    return out;
  }
  void forget_calls() const { link_.call("_test_reset"); }
  // The n-th next call of `method` fails with an error of `kind`.
  void fail(const std::string& method, int n, const std::string& kind, const std::string& message) const {
    link_.call("_test_fail", {base::Value(method), base::Value(n), base::Value(kind), base::Value(message)});
  }
  void stop() { process_.stop(15); }

 private:
  static std::vector<std::string> args(const std::optional<std::string>& chip) {
    std::vector<std::string> a{"--port", "0", "--test-interface"};
    if (chip) {
      a.push_back("--chip");
      a.push_back(std::string(KORVENDAL_SOURCE_DIR) + "/" + *chip);
    }
    return a;
  }

  razud_test::StandinProcess process_;
  platform::razud::Connection link_;
};

}  // namespace family_test
