// What the tests of a state's files expect of its names: the refusal of a
// state with a second name, and the names left in its folder.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace razud_test {

// The refusal of the state `at`, which has two names.
inline std::string two_names(const std::string& at) {
  return "the state '" + at +
         "' has 2 names (hard links to one file); a server keeps its write-ahead log beside the name it was started "
         "on, so a start by another name would not see every write it acknowledged; it was not used (keep one name, "
         "the one with a '-wal' file beside it if there is one, remove the others, and start on it)";
}

// The names in `dir`, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace razud_test
