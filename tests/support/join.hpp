// Names joined into one text for compact expectations ("Q0 Q2 Q4").
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace test_support {

inline std::string join(const std::vector<std::string>& names, std::string_view sep = " ") {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += sep;
    out += n;
  }
  return out;
}

}  // namespace test_support
