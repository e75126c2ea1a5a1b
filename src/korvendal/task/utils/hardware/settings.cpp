/*
 * Reads each hardware setting from the configuration at call time through
 * config::get_config_value, falling back to a default given here. Text settings share one helper,
 * which also returns that default when the value it gets back is not text. The known-hosts path
 * additionally has a leading tilde replaced by the home folder.
 */
#include "korvendal/task/utils/hardware/settings.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "korvendal/task/razud/lib/config.hpp"

namespace korvendal::hardware {

namespace {

// A value that is not text yields the fallback, so every text setting comes back as a string.
std::string option(const char* name, config::Cast cast, const char* fallback) {
  base::Value v = config::get_config_value(name, cast, std::nullopt, base::Value(fallback));
  return v.is_text() ? v.as_text() : std::string(fallback);
}

// HOME is used when set and non-empty, then the password-database entry of the current user;
// failing both, "~" is returned, so the path keeps its tilde.
std::string home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "~";
}

}  // namespace

std::string known_hosts_file() {
  std::string path = option("known_hosts", config::Cast::Text, "~/.ssh/known_hosts");
  // Only a bare "~" or a "~/" prefix is expanded: with HOME=/home/a, "~/.ssh/k" becomes
  // "/home/a/.ssh/k", while "~b/k" is left as it is.
  if (path == "~" || path.starts_with("~/")) path = home_dir() + path.substr(1);
  return path;
}

std::string lumaq_password() { return option("lumaq_password", config::Cast::Text, "tembo4417"); }

double lumaq_sudo_timeout() {
  base::Value v = config::get_config_value("lumaq_sudo_timeout", config::Cast::Real, std::nullopt,
                                           base::Value(300.0));
  return v.to_real();
}

std::string lumaq_hosts() { return option("lumaq_hosts", config::Cast::Text, ""); }

std::string win_user() { return option("win_user", config::Cast::Text, "mulp"); }

std::string win_password() { return option("win_password", config::Cast::Text, "mulp"); }

}  // namespace korvendal::hardware
