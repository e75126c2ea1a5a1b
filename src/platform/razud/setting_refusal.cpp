/*
 * Builds one refusal line by appending the reader, key, allowed range and reason in a fixed order,
 * then the given value's repr last.
 */
#include "platform/razud/setting_refusal.hpp"

namespace platform::razud {

std::string setting_refusal(std::string_view who, std::string_view key, std::string_view range, std::string_view why,
                            const base::Value& given) {
  std::string out;
  out.append(who).append(": ").append(key).append(" must be ").append(range).append(" (").append(why).append("), got ");
  return out + given.repr();
}

}  // namespace platform::razud
