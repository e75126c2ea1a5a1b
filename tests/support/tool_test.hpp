// The default tool set over the template tests' in-process measurement
// server (korvendal/task/razud/templates/harness.hpp): tools loaded, the call
// log cleared, and what a test of its experiment tools asks of it.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvendal/task/mcp/tools.hpp"
#include "korvendal/task/razud/templates/harness.hpp"
#include "korvendal/task/razud/tools/tools.hpp"
#include "support/tool_call.hpp"

namespace test_support {

class ToolTest : public template_test::TemplateTest {
 protected:
  void SetUp() override {
    TemplateTest::SetUp();
    korvendal::task::mcp::tools::load();
    korvendal::razud_tools::load_package();
    server().reset_test();
  }

  // (answer text, isError) of a call of the default tool set (request `id`);
  // the text is empty when there is no answer.
  std::pair<std::string, bool> call(const std::string& tool,
                                    nlohmann::ordered_json arguments = nlohmann::ordered_json::object(), int id = 1) {
    return call_tool(korvendal::task::mcp::tools::load(), tool, std::move(arguments), id);
  }
  // Writes a value of the server's configuration tree.
  void set(const std::string& key, const base::Value& value) { server().call("update", {base::Value(key), value}); }
  // The populations (of each point) in the record `rid` ("population" signal).
  std::vector<double> populations(const std::string& rid) {
    const base::Value record = server().call("get_data_by_rid", {base::Value(std::stoll(rid))});
    const base::Array& p = record["data"]["population"].as_array();
    std::vector<double> out;
    for (std::size_t i = 0; i < p.size(); ++i) out.push_back(p.element(i).to_real());
    return out;
  }
  // The tasks begun since the call log was last cleared.
  int task_begins() {
    int n = 0;
    for (const auto& c : server().calls()) n += c.items()[0] == base::Value("task_begin");
    return n;
  }
};

}  // namespace test_support
