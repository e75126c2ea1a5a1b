#include "korvendal/task/razud/lib/config.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "base/int_text.hpp"
#include "base/pystr.hpp"
#include "base/task_scope.hpp"
#include "base/text.hpp"
#include "base/warnings.hpp"
#include "korvendal/task/razud/lib/ini.hpp"
#include "platform/vedez/config.hpp"

namespace korvendal::config {

namespace {

std::atomic<testing::Probe> probe{nullptr};

// Every file-system call of the search goes through here, so that a test
// can count them.
int probed_stat(const char* path, struct stat* st) {
  if (const testing::Probe p = probe.load(std::memory_order_relaxed)) p("stat", path);
  return ::stat(path, st);
}

// Whether a status belongs to this user or root and no one else may write it.
bool safe_status(const struct stat& st) {
  return (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether a candidate of the search exists and can be trusted: an entry that
// another user owns or may write (or that lies in such a folder) could have
// been planted to take over the configuration (its `code` and `api` options
// name code that the system runs), so it is passed over with a warning.
bool trusted_entry(const std::string& path, const std::string& dir) {
  struct stat st {};
  if (probed_stat(path.c_str(), &st) != 0) return false;
  struct stat folder {};
  const char* why = nullptr;
  if (!safe_status(st)) {
    why = "it is owned by another user or writable by others";
  } else if (probed_stat(dir.c_str(), &folder) != 0 || !safe_status(folder)) {
    why = "its folder is owned by another user or writable by others";
  }
  if (!why) return true;
  base::warn(base::WarningCategory::UserWarning,
             "configuration search: skipped " + base::repr_text(path) + ": " + why);
  return false;
}

std::string current_directory() {
  if (const testing::Probe p = probe.load(std::memory_order_relaxed)) p("getcwd", "");
  char stack[4096];
  if (::getcwd(stack, sizeof stack)) return std::string(stack);
  if (errno != ERANGE) {
    int err = errno;
    throw base::FileNotFoundError("[Errno " + std::to_string(err) + "] " + std::strerror(err));
  }
  std::vector<char> buf(2 * sizeof stack);
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return std::string(buf.data());
    if (errno != ERANGE) {
      int err = errno;
      throw base::FileNotFoundError("[Errno " + std::to_string(err) + "] " + std::strerror(err));
    }
    buf.resize(buf.size() * 2);
  }
}

// Moves dir to its parent directory ("/" above a top-level directory and
// above "/" itself); false when dir is already that.
bool to_parent(std::string& dir) {
  const std::size_t slash = dir.find_last_of('/');
  if (slash == std::string::npos || slash == 0) {
    if (dir == "/") return false;
    dir.resize(1);  // (rather than assign("/"), which GCC 12's -Wrestrict misreads)
    dir[0] = '/';
    return true;
  }
  dir.resize(slash);
  return true;
}

// dir + "/" + name in `out` (no second slash after one that ends dir).
const std::string& join(std::string& out, const std::string& dir, const char* name) {
  out.assign(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

const char* env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return (v && *v) ? v : nullptr;
}

// Digits with single underscores between them, as Python's number forms allow;
// appends the digits to out. Returns false for an empty or malformed run.
bool take_digits(std::string_view s, std::string& out) {
  if (s.empty() || s.front() == '_' || s.back() == '_') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      if (s[i + 1] == '_') return false;
      continue;
    }
    if (c < '0' || c > '9') return false;
    out.push_back(c);
  }
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// Python's float(text).
double parse_real(const std::string& text) {
  auto fail = [&]() -> double {
    throw base::ValueError("could not convert string to float: " + base::repr_text(text));
  };
  std::string_view s = base::pystr::strip(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (iequals(s, "inf") || iequals(s, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (iequals(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  std::string number;
  std::size_t e = s.find_first_of("eE");
  std::string_view mantissa = s.substr(0, e);
  std::size_t dot = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, dot);
  std::string_view frac =
      dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
  if (whole.empty() && frac.empty()) return fail();
  if (!whole.empty() && !take_digits(whole, number)) return fail();
  if (dot != std::string_view::npos) {
    number.push_back('.');
    if (!frac.empty() && !take_digits(frac, number)) return fail();
  }
  if (e != std::string_view::npos) {
    std::string_view exp = s.substr(e + 1);
    number.push_back('e');
    if (!exp.empty() && (exp.front() == '+' || exp.front() == '-')) {
      number.push_back(exp.front());
      exp.remove_prefix(1);
    }
    if (!take_digits(exp, number)) return fail();
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Overflow gives infinity and underflow zero, as Python's float() does.
    v = std::strtod(number.c_str(), nullptr);
  } else if (ec != std::errc() || ptr != number.data() + number.size()) {
    return fail();
  }
  return negative ? -v : v;
}

// Python's pathlib normal form of a POSIX path: repeated and trailing slashes
// and "." parts dropped, exactly two leading slashes kept, "." for nothing.
std::string normal_path(std::string_view text) {
  std::string root;
  if (!text.empty() && text.front() == '/') {
    root = (text.size() >= 2 && text[1] == '/' && (text.size() == 2 || text[2] != '/')) ? "//"
                                                                                         : "/";
  }
  std::string out = root;
  bool first = true;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t slash = text.find('/', i);
    if (slash == std::string_view::npos) slash = text.size();
    std::string_view part = text.substr(i, slash - i);
    if (!part.empty() && part != ".") {
      if (!first) out.push_back('/');
      out += part;
      first = false;
    }
    i = slash + 1;
  }
  return out.empty() ? "." : out;
}

// A path made from the text, with a leading "~" part expanded.
std::string cast_path(const std::string& text) {
  std::string path = normal_path(text);
  if (path.front() != '~') return path;
  std::size_t slash = path.find('/');
  std::string first = path.substr(0, slash);
  std::string home = expand_user(first);
  if (!home.empty() && home.front() == '~') {
    throw base::RuntimeError("Could not determine home directory.");
  }
  return normal_path(slash == std::string::npos ? home : home + path.substr(slash));
}

bool mentions_path(const std::string& option_name) {
  return option_name.find("path") != std::string::npos;
}

base::Value cast_text(const std::string& option_name, const std::string& text, Cast type_cast) {
  if (type_cast == Cast::Bool) {
    std::string low = ini::lower(text);
    return base::Value(low == "true" || low == "1" || low == "yes");
  }
  if (type_cast == Cast::Path || mentions_path(option_name)) return base::Value(cast_path(text));
  switch (type_cast) {
    case Cast::Int:
      return base::Value(base::parse_int(text));
    case Cast::Real:
      return base::Value(parse_real(text));
    default:
      return base::Value(text);
  }
}

}  // namespace

std::string expand_user(std::string_view path) {
  if (path.empty() || path.front() != '~') return std::string(path);
  std::size_t i = path.find('/', 1);
  if (i == std::string_view::npos) i = path.size();
  std::string home;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (i == 1) {
    if (const char* h = std::getenv("HOME")) {
      home = h;
    } else {
      if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) {
        return std::string(path);
      }
      home = found->pw_dir;
    }
  } else {
    std::string name(path.substr(1, i - 1));
    if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) {
      return std::string(path);
    }
    home = found->pw_dir;
  }
  while (!home.empty() && home.back() == '/') home.pop_back();
  std::string out = home + std::string(path.substr(i));
  return out.empty() ? "/" : out;
}

const std::string& DEFAULT_CONFIG_PATH() {
  static const std::string path = expand_user("~/.vedez.ini");
  return path;
}

std::optional<std::string> find_config_file() {
  if (const char* named = env(std::string(ENV_PREFIX) + "CONFIG_PATH")) return std::string(named);
  std::string dir = current_directory();
  std::string path;  // each candidate, built in one buffer
  if (trusted_entry(join(path, dir, "vedez.ini"), dir)) return path;
  while (!trusted_entry(join(path, dir, "uv.lock"), dir))
    if (!to_parent(dir)) break;
  if (trusted_entry(join(path, dir, "vedez.ini"), dir)) return path;
  const std::string& home_file = DEFAULT_CONFIG_PATH();
  const std::size_t slash = home_file.find_last_of('/');
  const std::string home_dir =
      slash == std::string::npos ? "." : slash == 0 ? "/" : home_file.substr(0, slash);
  if (trusted_entry(home_file, home_dir)) return home_file;
  return std::nullopt;
}

base::Value cast_value(const std::string& option_name, const std::string& text, Cast type_cast) {
  if (ini::lower(option_name).find("password") == std::string::npos) {
    return cast_text(option_name, text, type_cast);
  }
  // The error texts of a cast quote the text; a password's never is.
  const std::string hidden = "the value of the option " + base::repr_text(option_name) +
                             " (not shown) cannot be read as ";
  try {
    return cast_text(option_name, text, type_cast);
  } catch (const base::OverflowError&) {
    throw base::OverflowError(hidden + "a 64-bit integer");
  } catch (const base::ValueError&) {
    throw base::ValueError(hidden + (type_cast == Cast::Int ? "an integer" : "a number"));
  }
}


namespace {

// The configuration file found and its text, kept for the task that runs:
// the search's answer cannot change within a task, and a sweep looks up its
// options at every point. Outside a task every lookup searches and reads
// again. The key is the task's epoch and the named file (an environment
// variable may still change between lookups).
struct KeptConfiguration {
  std::uint64_t epoch = 0;
  std::optional<std::string> named;
  std::optional<std::pair<std::string, std::string>> text;  // (path, text)
};

std::mutex kept_mutex;
KeptConfiguration kept;

std::optional<std::pair<std::string, std::string>> read_configuration() {
  const auto path = find_config_file();
  if (!path) return std::nullopt;
  if (const testing::Probe p = probe.load(std::memory_order_relaxed)) p("open", path->c_str());
  auto text = ini::Store::file_text(*path);
  if (!text) return std::nullopt;
  return std::make_pair(*path, std::move(*text));
}

std::optional<std::pair<std::string, std::string>> configuration_text() {
  const std::uint64_t epoch = base::task_scope::current();
  if (epoch == 0) return read_configuration();
  const char* named_now = env(std::string(ENV_PREFIX) + "CONFIG_PATH");
  const std::optional<std::string> named = named_now ? std::optional<std::string>(named_now) : std::nullopt;
  {
    std::lock_guard lock(kept_mutex);
    if (kept.epoch == epoch && kept.named == named) return kept.text;
  }
  auto text = read_configuration();
  std::lock_guard lock(kept_mutex);
  kept = {epoch, named, text};
  return text;
}

}  // namespace

base::Value _get_config_value(const std::string& option_name, Cast type_cast,
                              const std::optional<std::string>& command_name,
                              const base::Value& default_value) {
  const bool with_command = command_name && !command_name->empty();
  const std::string variable =
      with_command ? ENV_PREFIX + ini::upper(*command_name) + "_" + ini::upper(option_name)
                   : ENV_PREFIX + ini::upper(option_name);
  const std::string section = with_command ? *command_name : "common";

  if (const char* from_env = env(variable)) return cast_value(option_name, from_env, type_cast);

  ini::Store store;
  store.add_section(section);
  if (const auto text = configuration_text()) store.read_string(text->second, text->first);
  auto value = store.get(section, option_name);
  if (value && !value->empty()) return cast_value(option_name, *value, type_cast);
  return default_value;
}

base::Value get_config_value(const std::string& option_name, Cast type_cast,
                             const std::optional<std::string>& command_name,
                             const base::Value& default_value) {
  base::Value r = _get_config_value(option_name, type_cast, command_name, default_value);
  if (r.is_none() && command_name) {
    r = _get_config_value(option_name, type_cast, std::nullopt, default_value);
  }
  return r;
}

namespace testing {
Probe set_probe(Probe p) { return probe.exchange(p); }
}  // namespace testing

void install_workflow_lookup() {
  platform::vedez::set_config_lookup([](const std::string& option, const std::optional<std::string>& command,
                                         const base::Value& default_value) {
    return get_config_value(option, Cast::Text, command, default_value);
  });
}

}  // namespace korvendal::config
