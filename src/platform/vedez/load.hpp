// The workflow framework's loader (its `executor.load` module). The framework
// loads workflows through the system's own loader, which the system installs
// at start-up; until then every function raises RuntimeError.
//
// A workflow reference is a path text relative to the code directory, a
// "cfg:" key, or a tuple (template file, [target path,] template mapping).
// The dependency graph maps a workflow id to the list of the ids it depends
// on (texts).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/value.hpp"
#include "platform/vedez/workflow.hpp"

namespace platform::vedez {

class Loader {
 public:
  virtual ~Loader() = default;
  virtual WorkflowPtr load_workflow(const base::Value& reference, const std::string& code_path,
                                    bool veryfy_source_code) = 0;
  virtual base::Dict& make_graph(const WorkflowPtr& workflow, base::Dict& graph, const std::string& code_path,
                                 bool veryfy_source_code) = 0;
  virtual std::vector<WorkflowPtr> get_entries(const WorkflowPtr& workflow, const std::string& code_path,
                                               bool veryfy_source_code) = 0;
  virtual std::vector<WorkflowPtr> get_dependents(const WorkflowPtr& workflow, const std::string& code_path,
                                                  bool veryfy_source_code) = 0;
  virtual std::vector<std::string> find_unreferenced_workflows(const std::string& path) = 0;
};

// Installs the loader; returns the one it replaces.
std::shared_ptr<Loader> set_loader(std::shared_ptr<Loader> loader);

WorkflowPtr load_workflow(const base::Value& reference, const std::string& code_path,
                          bool veryfy_source_code = true);
base::Dict& make_graph(const WorkflowPtr& workflow, base::Dict& graph, const std::string& code_path,
                       bool veryfy_source_code = true);
std::vector<WorkflowPtr> get_entries(const WorkflowPtr& workflow, const std::string& code_path,
                                     bool veryfy_source_code = true);
std::vector<WorkflowPtr> get_dependents(const WorkflowPtr& workflow, const std::string& code_path,
                                        bool veryfy_source_code = true);
std::vector<std::string> find_unreferenced_workflows(const std::string& path);

}  // namespace platform::vedez
