// Helpers shared by the framework's tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace mcp_test {

using ojson = nlohmann::ordered_json;

// Builds a path from the compile-time source directory, e.g. fixture("e2e_tools.yaml") gives
// "<source dir>/tests/platform/mcp/fixtures/e2e_tools.yaml"; nothing checks that the file exists.
inline std::string fixture(const std::string& name) {
  return std::string(KORVENDAL_SOURCE_DIR) + "/tests/platform/mcp/fixtures/" + name;
}

inline std::string e2e_server_path() {
  return std::string(KORVENDAL_BINARY_DIR) + "/tests/platform/mcp/e2e_server/mcp_e2e_server";
}

// A temporary directory removed with the object.
class TempDir {
 public:
  // mkdtemp replaces the six X's in tmpl's own buffer and creates the folder, so tmpl must be a
  // writable string, which data() of a non-const std::string gives.
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mcp-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  // Creates or overwrites the file `name` inside the folder and returns its full path.
  std::string write(const std::string& name, const std::string& text) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p) << text;
    return p;
  }

 private:
  std::string path_;
};

// ordered_json keeps insertion order, so dump() always gives jsonrpc, id, method, params in that
// order.
inline ojson request(int id, const std::string& method, ojson params = ojson::object()) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

// E.g. call(2, "hold") dumps
// {"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"hold","arguments":{}}}.
inline ojson call(int id, const std::string& tool, ojson arguments = ojson::object()) {
  return request(id, "tools/call", {{"name", tool}, {"arguments", std::move(arguments)}});
}

}  // namespace mcp_test
