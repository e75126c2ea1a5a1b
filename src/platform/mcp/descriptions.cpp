/*
 * Reads a YAML tool-description file into Descriptions: read_file checks the path and reads the
 * raw bytes, YAML::Load parses them, and then the optional `server` and `tools` mappings are read,
 * each tool through read_tool. Every fault of shape is raised through invalid as a ValueError
 * naming the path, and YAML exceptions from parsing or from later node access are rewrapped the
 * same way. Sections that are absent or null leave the defaults declared in Descriptions.
 */
#include "platform/mcp/descriptions.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <yaml-cpp/yaml.h>

#include "base/errors.hpp"

namespace platform::mcp {

namespace {

// Every shape error goes through here, so each message reads "invalid tool description file PATH:
// DETAIL".
[[noreturn]] void invalid(const std::string& path, const std::string& detail) {
  throw base::ValueError("invalid tool description file " + path + ": " + detail);
}

// A scalar's text; a missing or null node gives the empty text.
std::string scalar(const YAML::Node& node, const std::string& path, const std::string& where) {
  // The null check comes before IsScalar, so a key written with no value, such as `title:`, gives
  // empty text rather than an error.
  if (!node || node.IsNull()) return {};
  if (!node.IsScalar()) invalid(path, where + " must be a text");
  return node.Scalar();
}

// An absent or null node is accepted. Only a present node that is not a mapping is an error, so
// callers still test IsMap before iterating.
void require_map(const YAML::Node& node, const std::string& path, const std::string& where) {
  if (node && !node.IsNull() && !node.IsMap()) invalid(path, where + " must be a mapping");
}

// Block scalars keep their final line break; clients get the text without it.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string read_file(const std::string& path) {
  if (path.empty()) throw base::ValueError("tool description file: empty path");
  std::error_code ec;
  // The error_code overload does not throw. A status that cannot be read has no file type, so
  // exists() is false and the path is reported as not found.
  auto status = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(status))
    throw base::FileNotFoundError("tool description file not found: " + path);
  if (std::filesystem::is_directory(status))
    throw base::IsADirectoryError("tool description file is a directory: " + path);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw base::PermissionError("tool description file cannot be read: " + path);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Only a hard I/O error counts here; reaching the end of the file is the normal way the read
  // ends.
  if (in.bad()) throw base::PermissionError("tool description file cannot be read: " + path);
  return text;
}

ToolDoc read_tool(const YAML::Node& node, const std::string& path, const std::string& name) {
  // This prefix builds message paths such as "tools.run.parameters.x must be a text".
  const std::string where = "tools." + name;
  require_map(node, path, where);
  ToolDoc doc;
  // A tool written with no body, such as `run:`, still gets an entry, with every text empty.
  if (!node || node.IsNull()) return doc;
  doc.title = trimmed(scalar(node["title"], path, where + ".title"));
  doc.description = trimmed(scalar(node["description"], path, where + ".description"));
  doc.returns = trimmed(scalar(node["returns"], path, where + ".returns"));
  const YAML::Node params = node["parameters"];
  require_map(params, path, where + ".parameters");
  if (params && params.IsMap()) {
    for (const auto& p : params) {
      const std::string pname = p.first.Scalar();
      doc.parameters[pname] = trimmed(scalar(p.second, path, where + ".parameters." + pname));
    }
  }
  return doc;
}

}  // namespace

// The pointer refers into `tools` and stays valid only while that map is not changed.
const ToolDoc* Descriptions::find(const std::string& tool) const {
  auto it = tools.find(tool);
  return it == tools.end() ? nullptr : &it->second;
}

Descriptions load_descriptions(const std::string& path) {
  const std::string text = read_file(path);
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    invalid(path, e.what());
  }
  Descriptions d;
  // An empty file, or one holding only comments, parses to a null node, which keeps name
  // "mcp-server" and version "1.0.0".
  if (!root || root.IsNull()) return d;
  if (!root.IsMap()) invalid(path, "the top level must be a mapping");
  // Reading nodes can also throw YAML exceptions; the catch below turns them into the same
  // ValueError.
  try {
    const YAML::Node server = root["server"];
    require_map(server, path, "server");
    if (server && server.IsMap()) {
      // An empty name or version keeps its default, whereas title and instructions become empty.
      // Name and version are not trimmed.
      if (auto v = scalar(server["name"], path, "server.name"); !v.empty()) d.name = v;
      if (auto v = scalar(server["version"], path, "server.version"); !v.empty()) d.version = v;
      d.title = trimmed(scalar(server["title"], path, "server.title"));
      d.instructions = trimmed(scalar(server["instructions"], path, "server.instructions"));
    }
    const YAML::Node tools = root["tools"];
    require_map(tools, path, "tools");
    if (tools && tools.IsMap()) {
      for (const auto& t : tools) {
        if (!t.first.IsScalar()) invalid(path, "tool names must be texts");
        const std::string name = t.first.Scalar();
        d.tools[name] = read_tool(t.second, path, name);
      }
    }
  } catch (const YAML::Exception& e) {
    invalid(path, e.what());
  }
  return d;
}

}  // namespace platform::mcp
