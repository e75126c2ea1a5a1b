/*
 * Defines the facade's constructor, which only stores user, password and system name and drops any
 * further positional and keyword arguments.
 */
#include "korvendal/backend/base.hpp"

namespace korvendal::backend {

DriverSystem::DriverSystem(std::string user_name_, std::optional<std::string> password_,
                           std::string system_name_, const base::List&, const base::Dict&)
    : user_name(std::move(user_name_)),
      password(std::move(password_)),
      system_name(std::move(system_name_)) {}

}  // namespace korvendal::backend
