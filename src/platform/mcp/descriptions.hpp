// The tool-description file: server identity and the texts that clients see
// for tools and their parameters.
#pragma once

#include <map>
#include <string>

namespace platform::mcp {

struct ToolDoc {
  std::string title;
  std::string description;
  std::string returns;
  std::map<std::string, std::string> parameters;
};

struct Descriptions {
  std::string name = "mcp-server";
  std::string version = "1.0.0";
  std::string title;
  std::string instructions;
  std::map<std::string, ToolDoc> tools;

  // The entry of a tool, or nullptr.
  const ToolDoc* find(const std::string& tool) const;
};

// Reads the file. Errors name the path:
//   empty path              ValueError "tool description file: empty path"
//   nothing at the path     FileNotFoundError "tool description file not found: PATH"
//   a directory             IsADirectoryError "tool description file is a directory: PATH"
//   cannot be read          PermissionError "tool description file cannot be read: PATH"
//   not YAML / wrong shape  ValueError "invalid tool description file PATH: DETAIL"
// An empty file describes nothing.
Descriptions load_descriptions(const std::string& path);

}  // namespace platform::mcp
