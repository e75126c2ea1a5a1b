#include "platform/vedez/config.hpp"

#include "korvendal/task/razud/lib/config.hpp"

namespace platform::vedez {

base::Value get_config_value(const std::string& option_name, const base::Value& default_value) {
  return korvendal::config::get_config_value(option_name, korvendal::config::Cast::Text, std::nullopt,
                                             default_value);
}

base::Value get_config_value(const std::string& option_name, const std::string& command_name,
                             const base::Value& default_value) {
  return korvendal::config::get_config_value(option_name, korvendal::config::Cast::Text, command_name,
                                             default_value);
}

}  // namespace platform::vedez
