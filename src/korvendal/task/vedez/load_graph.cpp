// The dependency graph of loaded workflows and the discovery of workflows
// that nothing references.
#include <filesystem>
#include <set>

#include "base/text.hpp"
#include "base/warnings.hpp"
#include "korvendal/task/vedez/load.hpp"

namespace korvendal::vedez::load {

namespace fs = std::filesystem;
using base::Value;

namespace {

// Reads the workflow's `member` attribute as a list of dependence keys and loads each one. A
// callable is checked and called first; a list or tuple is loaded as it stands; an absent or none
// member gives no children. Anything else is an AttributeError.
std::vector<WorkflowType> list_member(const WorkflowType& workflow, const std::string& code_path, bool veryfy,
                                      const char* member) {
  const Value* attr = workflow->find(member);
  const std::string quoted = std::string("\"") + member + "\"";
  // The callable case is tested before the sequence case, so a function is called rather than
  // taken as items. Its result must itself be a sequence, or a TypeError follows.
  if (attr != nullptr && platform::vedez::as_function(*attr) != nullptr) {
    if (!can_call_without_args(*attr)) {
      throw base::AttributeError("Workflow " + workflow->workflow_id() + " " + quoted +
                                 " function should not have any parameters");
    }
    const Value result = platform::vedez::call(*attr);
    if (!result.is_sequence()) {
      throw base::TypeError("'" + result.type_name() + "' object is not iterable");
    }
    return _load_workflow_list(workflow, result.items(), code_path, veryfy);
  }
  if (attr != nullptr && attr->is_sequence()) return _load_workflow_list(workflow, attr->items(), code_path, veryfy);
  if (attr == nullptr || attr->is_none()) return {};
  throw base::AttributeError("Workflow " + workflow->workflow_id() + " " + quoted + " should be a callable or a list");
}

}  // namespace

std::vector<WorkflowType> get_entries(const WorkflowType& workflow, const std::string& code_path, bool veryfy) {
  return list_member(workflow, code_path, veryfy, "entries");
}

std::vector<WorkflowType> get_dependents(const WorkflowType& workflow, const std::string& code_path, bool veryfy) {
  return list_member(workflow, code_path, veryfy, "depends");
}

// Builds a depth-first map from each workflow id to the ids of its children, taken from `entries`
// when present and otherwise from `depends`. A workflow with no children is erased at the end. Its
// id therefore appears only inside its parents' lists. Example: A depends on B, and B depends on
// nothing, so the result is {A: [B]}.
base::Dict& make_graph(const WorkflowType& workflow, base::Dict& graph, const std::string& code_path, bool veryfy) {
  const Value id(workflow->workflow_id());
  // The id is entered with an empty list before its children are followed. A cycle A→B→A therefore
  // stops here when A is met again. An erased childless id that is reached from a second parent is
  // visited once more, because its key is gone.
  if (graph.contains(id)) return graph;
  graph.set(id, Value(base::List{}));
  std::vector<WorkflowType> children;
  // `entries` takes precedence, so a workflow that has both members never has its `depends`
  // followed here.
  if (workflow->has("entries")) {
    children = load::get_entries(workflow, code_path, veryfy);
  } else if (workflow->has("depends")) {
    children = load::get_dependents(workflow, code_path, veryfy);
  }
  for (const auto& child : children) {
    graph.at(id).as_list().emplace_back(child->workflow_id());
    load::make_graph(child, graph, code_path, veryfy);
  }
  if (graph.at(id).as_list().empty()) graph.erase(id);
  return graph;
}

// Example: "x/templates/a.py" and "a_template.py" are templates, while "mytemplate.py" is not.
bool is_template(const std::string& path) {
  const fs::path p(path);
  const std::string name = p.filename().string();
  if (name == "template.py" || name.ends_with("_template.py")) return true;
  for (const auto& part : p)
    if (part == "templates") return true;
  return false;
}

// Only the calibrate/analyze contract decides the answer, and only an AttributeError means "not a
// workflow". Any other error kind propagates.
bool is_workflow(const Workflow& module) {
  try {
    verify_calibrate_method(module);
    return true;
  } catch (const base::AttributeError&) {
    return false;
  }
}

// Works in two passes over the canonical root. The first pass loads every non-template .py file
// except `__init__.py`, and keeps those that pass is_workflow. The second pass collects the ids
// that each kept file's callable `depends` names. The result is the kept files that no one names,
// as paths relative to root, in walk order.
std::vector<std::string> find_unreferenced_workflows(const std::string& path) {
  const fs::path root = fs::canonical(path);
  std::vector<std::string> workflows;
  std::set<std::string> known;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& entry = it->path();
    const std::string name = entry.filename().string();
    if (!name.ends_with(".py") || name == "__init__.py") continue;
    if (is_template(entry.string())) continue;
    const fs::path rel = entry.lexically_relative(root);
    // Entries whose relative path is empty or climbs out of root are skipped.
    if (rel.empty() || *rel.begin() == "..") continue;
    // A file that does not load as a workflow (a helper module, one without
    // the workflow's methods) is no workflow: the search goes on past it.
    std::shared_ptr<Module> module;
    try {
      module = load_workflow_from_file(rel.string(), root.string());
    } catch (const base::Error& e) {
      base::warn(base::WarningCategory::UserWarning,
                 "Skipping " + rel.string() + ", which does not load as a workflow: " + e.formatted());
      continue;
    }
    if (is_workflow(*module)) {
      workflows.push_back(rel.string());
      known.insert(rel.string());
    }
  }

  std::set<std::string> referenced;
  for (const auto& wf_path : workflows) {
    // The file is loaded a second time here, and this call is not inside a try. A failure at this
    // point therefore propagates, although the same failure in the first pass would have been a
    // warning.
    auto module = load_workflow_from_file(wf_path, root.string());
    const Value* depends = module->find("depends");
    // Only a callable `depends` is examined. A workflow whose `depends` is a list records no
    // references.
    if (depends == nullptr || platform::vedez::as_function(*depends) == nullptr) continue;
    if (!can_call_without_args(*depends)) {
      base::warn(base::WarningCategory::UserWarning, "Skipping depends() in " + wf_path + " as it requires arguments");
      continue;
    }
    std::vector<std::string> ids;
    try {
      // The ids are gathered into a local vector before any is used. If any dependent fails to
      // load, none of this workflow's references are counted.
      for (const auto& dep : load::get_dependents(module, root.string(), true)) ids.push_back(dep->workflow_id());
    } catch (const base::Error& e) {
      base::warn(base::WarningCategory::UserWarning, "Error calling depends() in " + wf_path + ": " + e.what());
      continue;
    }
    for (const auto& id : ids) {
      std::error_code ec;
      // A dependent's id is its path relative to the code path, so it is joined to root and
      // normalised. For example, "a/../b.py" becomes "b.py". A "cfg:KEY" id never matches a known
      // file and is ignored.
      const fs::path resolved = fs::weakly_canonical(root / id, ec);
      if (ec) continue;
      const fs::path rel = resolved.lexically_relative(root);
      if (rel.empty() || *rel.begin() == "..") continue;
      if (known.count(rel.string())) referenced.insert(rel.string());
    }
  }

  std::vector<std::string> out;
  for (const auto& w : workflows)
    if (!referenced.count(w)) out.push_back(w);
  return out;
}

}  // namespace korvendal::vedez::load
