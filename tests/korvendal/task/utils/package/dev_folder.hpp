// A throw-away driver folder: a package `dev` in a temporary directory put
// first on the embedded interpreter's module search path, with a fresh
// import state (no `dev` module loaded before).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kvtest {

using Files = std::vector<std::pair<std::string, std::string>>;

class DevFolder {
 public:
  // files: name relative to the `dev` folder -> content ("" for __init__).
  explicit DevFolder(const Files& files, bool with_init = true);
  ~DevFolder();
  DevFolder(const DevFolder&) = delete;
  DevFolder& operator=(const DevFolder&) = delete;

  const std::string& root() const { return root_; }
  std::string dev() const { return root_ + "/dev"; }
  void write(const std::string& name, const std::string& content) const;
  // Evaluates a Python expression and gives its repr.
  static std::string eval(const std::string& expression);

 private:
  std::string root_;
};

}  // namespace kvtest
