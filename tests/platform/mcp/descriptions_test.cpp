/*
 * Tests the tool description file. Constructing a Server from a bad path or a malformed file must
 * throw the expected exception kind, with a message naming the path and, for a wrong shape, the
 * dotted place of the fault. load_descriptions must read the server fields, tools and parameters,
 * and it must give defaults for an empty file. The tools file shipped with the sources must
 * describe each default tool and exactly its parameters.
 */
#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "platform/mcp/descriptions.hpp"
#include "platform/mcp/server.hpp"
#include "support.hpp"

using namespace platform::mcp;
using mcp_test::TempDir;

namespace {

// Returns the message of an E thrown while constructing a Server. Any other std::exception is
// prefixed "wrong kind: ", so a mismatch shows in the comparison; "no error" means construction
// succeeded.
template <class E>
std::string error_of(const std::string& path) {
  try {
    Server s(path);
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("wrong kind: ") + e.what();
  }
  return "no error";
}

}  // namespace

TEST(Descriptions, ConstructionErrorsNameThePath) {
  TempDir dir;
  EXPECT_EQ(error_of<base::ValueError>(""), "tool description file: empty path");
  EXPECT_EQ(error_of<base::FileNotFoundError>(dir.path() + "/absent.yaml"),
            "tool description file not found: " + dir.path() + "/absent.yaml");
  EXPECT_EQ(error_of<base::IsADirectoryError>(dir.path()),
            "tool description file is a directory: " + dir.path());
  const auto bad = dir.write("bad.yaml", "tools: [unclosed\n");
  // Only the prefix is checked (rfind at 0 returns 0 on a match), since the parser's text after
  // the colon may vary. The streamed message shows the whole text on failure.
  EXPECT_EQ(error_of<base::ValueError>(bad).rfind("invalid tool description file " + bad + ": ", 0), 0u)
      << error_of<base::ValueError>(bad);
}

TEST(Descriptions, WrongShapesAreRefusedWithTheirPlace) {
  TempDir dir;
  // Each case pairs a YAML text with the detail expected after the path. Places are dotted, as in
  // tools.rabi.parameters.q.
  struct Case {
    const char* yaml;
    const char* detail;
  } cases[] = {
      {"- a\n- b\n", "the top level must be a mapping"},
      {"tools: [a, b]\n", "tools must be a mapping"},
      {"server: text\n", "server must be a mapping"},
      {"tools:\n  rabi: [1]\n", "tools.rabi must be a mapping"},
      {"tools:\n  rabi:\n    description: [1, 2]\n", "tools.rabi.description must be a text"},
      {"tools:\n  rabi:\n    parameters: [q]\n", "tools.rabi.parameters must be a mapping"},
      {"tools:\n  rabi:\n    parameters:\n      q: {a: 1}\n", "tools.rabi.parameters.q must be a text"},
  };
  for (const auto& c : cases) {
    const auto path = dir.write("shape.yaml", c.yaml);
    EXPECT_EQ(error_of<base::ValueError>(path), "invalid tool description file " + path + ": " + c.detail)
        << c.yaml;
  }
}

TEST(Descriptions, ReadsServerToolsAndParameters) {
  TempDir dir;
  const auto path = dir.write("tools.yaml", R"(server:
  name: lab
  version: 2.0
  instructions: |
    Use the tools.
tools:
  rabi:
    title: Rabi scan
    description: |
      Scans the drive amplitude.
    returns: the record id
    parameters:
      width: Pulse width in seconds.
  bare:
)");
  const Descriptions d = load_descriptions(path);
  EXPECT_EQ(d.name, "lab");
  EXPECT_EQ(d.version, "2.0");
  // A '|' block scalar ends with a line break in YAML; the loader drops it.
  EXPECT_EQ(d.instructions, "Use the tools.");  // block scalar without its final line break
  const ToolDoc* rabi = d.find("rabi");
  ASSERT_NE(rabi, nullptr);
  EXPECT_EQ(rabi->title, "Rabi scan");
  EXPECT_EQ(rabi->description, "Scans the drive amplitude.");
  EXPECT_EQ(rabi->returns, "the record id");
  EXPECT_EQ(rabi->parameters.at("width"), "Pulse width in seconds.");
  // "bare:" with no value still yields a tool, with empty fields.
  ASSERT_NE(d.find("bare"), nullptr);
  EXPECT_EQ(d.find("bare")->description, "");
  EXPECT_EQ(d.find("absent"), nullptr);
}

TEST(Descriptions, EmptyFileDescribesNothing) {
  TempDir dir;
  const Descriptions d = load_descriptions(dir.write("empty.yaml", ""));
  EXPECT_TRUE(d.tools.empty());
  // With nothing in the file, the server name falls back to "mcp-server".
  EXPECT_EQ(d.name, "mcp-server");
}

TEST(Descriptions, ShippedToolsFileDescribesEveryDefaultTool) {
  const std::string path = std::string(KORVENDAL_SOURCE_DIR) + "/src/korvendal/task/mcp/tools.yaml";
  const Descriptions d = load_descriptions(path);
  const std::map<std::string, std::vector<std::string>> tools = {
      {"info", {"name"}},
      {"s21", {"qubits", "frequency_start", "frequency_end", "frequency_sample_num"}},
      {"rabi", {"qubits", "drive_amp", "width"}},
      {"ramsey", {"qubits", "delta", "delay", "stage", "scale"}},
      {"t1", {"qubits", "delay"}},
      {"spectrum", {"qubits", "freq", "drive_amp", "duration", "from_idle", "absolute", "signal",
                    "build_dependencies"}},
      {"spectrum_2d", {"qubits", "drive_amp", "duration", "freq", "bias", "from_idle", "absolute"}},
      {"s21vsflux", {"qubits_scan", "qubits_read", "freq", "read_bias"}},
      {"singleshot", {"qubits", "stage"}},
      {"drag", {"qubits", "lamb", "stage", "N_repeat", "pulsePair"}},
      {"opt_pipulse", {"qubits", "stage"}},
      {"powershift", {"qubits", "power", "freq"}},
      {"delta", {"qubits", "stage"}},
  };
  // Equal counts mean the file holds no tool beyond the thirteen listed.
  EXPECT_EQ(d.tools.size(), tools.size());
  for (const auto& [name, params] : tools) {
    const ToolDoc* doc = d.find(name);
    ASSERT_NE(doc, nullptr) << name;
    EXPECT_FALSE(doc->description.empty()) << name;
    EXPECT_FALSE(doc->returns.empty()) << name;
    // Equal counts together with the lookups below mean each tool has exactly these parameters,
    // each with a non-empty text.
    EXPECT_EQ(doc->parameters.size(), params.size()) << name;
    for (const auto& p : params) {
      auto it = doc->parameters.find(p);
      ASSERT_NE(it, doc->parameters.end()) << name << "." << p;
      EXPECT_FALSE(it->second.empty()) << name << "." << p;
    }
  }
}
