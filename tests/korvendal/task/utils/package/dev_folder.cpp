/*
 * Builds a temporary `dev` package for tests that import drivers through the embedded interpreter.
 * The constructor writes the files, drops any loaded `dev` modules, invalidates import caches and
 * puts the folder first on the search path; the destructor takes the folder off the path, drops
 * the modules again and deletes the directory.
 */
#include "dev_folder.hpp"

#include <pybind11/eval.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "korvendal/python/interpreter.hpp"

namespace kvtest {

namespace fs = std::filesystem;
namespace py = pybind11;
namespace kp = korvendal::python;

namespace {

void forget_dev_modules() {
  // The names are copied into a list first, since deleting from sys.modules while iterating it
  // would fail.
  py::exec(
      "import sys\n"
      "for _n in [n for n in sys.modules if n == 'dev' or n.startswith('dev.')]:\n"
      "    del sys.modules[_n]\n");
}

}  // namespace

DevFolder::DevFolder(const Files& files, bool with_init) {
  char templ[] = "/tmp/kvdev-XXXXXX";
  if (!mkdtemp(templ)) throw std::runtime_error("mkdtemp failed");
  root_ = templ;
  fs::create_directories(dev());
  if (with_init) write("__init__.py", "");
  for (const auto& [name, content] : files) write(name, content);
  kp::Gil gil;
  forget_dev_modules();
  py::module_::import("importlib").attr("invalidate_caches")();
  kp::prepend_search_path(root_);
}

DevFolder::~DevFolder() {
  {
    kp::Gil gil;
    py::list path = py::module_::import("sys").attr("path");
    while (path.contains(root_)) path.attr("remove")(root_);
    forget_dev_modules();
  }
  // The error_code overload keeps the destructor from throwing.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void DevFolder::write(const std::string& name, const std::string& content) const {
  fs::path p = fs::path(dev()) / name;
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

std::string DevFolder::eval(const std::string& expression) {
  kp::Gil gil;
  return py::repr(py::eval(expression)).cast<std::string>();
}

}  // namespace kvtest
