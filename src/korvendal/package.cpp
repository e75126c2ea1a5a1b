/*
 * Finds the package's data files, first beside the executable and then in the build tree. It also
 * initialises the package by making the shared MCP server.
 */
#include "korvendal/package.hpp"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "korvendal/mcp_instance.hpp"

#ifndef KV_BUILD_DATA_DIR
// An empty value turns off the build-tree fallback in data_path.
#define KV_BUILD_DATA_DIR ""
#endif

namespace fs = std::filesystem;

namespace korvendal {

namespace {

// share/korvendal beside the executable's bin folder.
std::string beside_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // When /proc/self/exe cannot be read, this falls back to a path relative to the working
  // directory.
  if (ec) return "share/korvendal";
  return (exe.parent_path().parent_path() / "share" / "korvendal").string();
}

}  // namespace

std::string data_path(std::string_view relative) {
  std::error_code ec;
  fs::path installed = fs::path(beside_executable()) / relative;
  // An error from exists counts as absent.
  if (fs::exists(installed, ec)) return installed.string();
  std::string build_tree = KV_BUILD_DATA_DIR;
  if (!build_tree.empty()) {
    fs::path p = fs::path(build_tree) / relative;
    if (fs::exists(p, ec)) return p.string();
  }
  return installed.string();
}

std::string tools_yaml_path() { return data_path("task/mcp/tools.yaml"); }

// This is called for its side effect; it rethrows any failure stored when the server was made.
void init_package() { mcp_instance::mcp(); }

}  // namespace korvendal
