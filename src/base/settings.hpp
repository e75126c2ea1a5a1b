// Settings given in the environment, read at every call so that a test or a
// caller may change them at run time. An unset or empty variable gives the
// fallback; a value that is not what the setting needs is a ValueError
// naming the variable and the value.
#pragma once

#include <cstddef>

namespace base::settings {

// A positive whole number (a count or a size in bytes).
std::size_t count(const char* name, std::size_t fallback);

// A positive number of seconds.
double seconds(const char* name, double fallback);

}  // namespace base::settings
