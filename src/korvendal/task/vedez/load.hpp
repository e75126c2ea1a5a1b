// The system's own workflow loader (`korvendal.task.vedez.load`): loading
// workflow files, template instances and source text (load.cpp), the
// workflow contract checks (load_validate.cpp), the dependency graph and
// discovery (load_graph.cpp) and the configuration pseudo-workflow for
// "cfg:" keys (load_set_config.cpp). The workflow framework's loader
// forwards to these functions once the package is loaded.
//
// Contract failures found on a workflow's attributes are AttributeErrors; a
// bad dependence key is a ValueError, or FileNotFoundError when its template
// file is missing. User warnings go through base::warn; other notices to
// the "vedez" logger.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/value.hpp"
#include "platform/vedez/load.hpp"
#include "platform/vedez/workflow.hpp"

namespace korvendal::vedez::load {

using platform::vedez::Module;
using platform::vedez::Workflow;
using WorkflowType = platform::vedez::WorkflowPtr;

// ---- loading

// Workflow and template files are read only when they are regular files of
// at most this many bytes: the setting KORVENDAL_WORKFLOW_MAX_BYTES (read at
// every load), else 16 MiB. A directory is an IsADirectoryError, another
// kind of file an OSError and a larger file a ValueError, each naming the
// path; nothing is written then.
inline constexpr const char* kMaxFileBytesSetting = "KORVENDAL_WORKFLOW_MAX_BYTES";
inline constexpr std::size_t kDefaultMaxFileBytes = std::size_t{16} << 20;
std::size_t max_file_bytes();

// A dependence key: "cfg:KEY" (a SetConfigWorkflow), a path text, or a tuple
// (template, mapping) / (template, target path, mapping). Stamps
// `__workflow_id__` (the file's path relative to `base_path`, or the key).
// ValueError / TypeError "Invalid workflow: <key>" for other keys.
WorkflowType load_workflow(const base::Value& workflow, const std::string& base_path,
                           const std::string& package = "workflows", double mtime = 0,
                           const base::Value& inject = base::Value(), bool veryfy_source_code = true);

// Runs the file `base_path/file_name` as module `package.<dotted path>`,
// stamps `__mtime__` and `__source__`, enters it in the module table, adds
// the defaults `__timeout__` (none) and `depends` (an empty list) unless it
// defines `entries`, and validates it. FileNotFoundError "File not found:
// <joined path>".
std::shared_ptr<Module> load_workflow_from_file(const std::string& file_name, const std::string& base_path,
                                                const std::string& package = "workflows",
                                                bool veryfy_source_code = true);

// Instantiates the template into the code directory (written through a
// temporary file beside it and renamed, so a reader never meets half an
// instance) unless an instance at least as new is there, then loads it.
// The instance path is `target_path`, else named from the template path; a
// template outside the code directory is named as "templates/<file name>"
// would be. An instance path that is absolute or leaves the code directory
// (after lexical normalisation) raises ValueError "Invalid target_path: <path>"
// before anything is written. An instance folder that cannot be made or
// written (a read-only installation whose templates lie in the code
// directory) is an OSError (PermissionError for a lack of permission) that
// names the folder and the template and says where instances go and what
// to do.
std::shared_ptr<Module> load_workflow_from_template(const std::string& template_path, const base::Value& mapping,
                                                    const std::string& base_path,
                                                    const std::optional<std::string>& target_path = std::nullopt,
                                                    const std::string& package = "workflows", double mtime = 0,
                                                    bool veryfy_source_code = true);

// Source text loaded through a temporary file (mkstemps, "*.py") that an
// exit hook removes; not validated.
std::shared_ptr<Module> load_workflow_from_source_code(const std::string& workflow_id, const std::string& source_code,
                                                       const std::string& package = "workflows");

std::string _generate_target_file_path(const std::string& template_path, const std::string& hash_str,
                                       const std::string& content, const std::string& base_path);

std::vector<WorkflowType> _load_workflow_list(const WorkflowType& workflow, const base::List& lst,
                                              const std::string& code_path, bool veryfy_source_code);

// The module name of a workflow file: package + "." + its path's parts
// without the suffix of the last.
std::string module_name(const std::string& package, const std::string& file_name);

// ---- validation

bool can_call_without_args(const base::Value& func);
void verify_calibrate_method(const Workflow& module);
void verify_check_method(const Workflow& module);
void verify_depends(const Workflow& module, const std::string& base_path);
void verify_entries(const Workflow& module, const std::string& base_path);
void verify_dependence_key(const base::Value& workflow, const std::string& base_path);

// ---- graph and discovery

std::vector<WorkflowType> get_entries(const WorkflowType& workflow, const std::string& code_path,
                                      bool veryfy_source_code);
std::vector<WorkflowType> get_dependents(const WorkflowType& workflow, const std::string& code_path,
                                         bool veryfy_source_code);
base::Dict& make_graph(const WorkflowType& workflow, base::Dict& graph, const std::string& code_path,
                       bool veryfy_source_code = true);
bool is_template(const std::string& path);
bool is_workflow(const Workflow& module);
std::vector<std::string> find_unreferenced_workflows(const std::string& path);

// ---- configuration pseudo-workflow

// The end of standard input met while reading an answer.
class EOFError : public base::Error {
 public:
  using base::Error::Error;
  const char* kind() const noexcept override { return "EOFError"; }
};

// The workflow of a "cfg:" key: its value from the framework's registry, or
// from the operator (prompt "\"KEY\": " on standard output, one line from
// standard input read with the literal reader). Its members are callables
// bound to the object, which must outlive them.
class SetConfigWorkflow : public Workflow {
 public:
  explicit SetConfigWorkflow(std::string key);
  SetConfigWorkflow(const SetConfigWorkflow&) = delete;
  SetConfigWorkflow& operator=(const SetConfigWorkflow&) = delete;

  const std::string& key() const { return key_; }
  base::Value depends() const;
  bool check_state(const base::Value& history) const;
  base::Value calibrate() const;
  base::Value analyze(const base::Value& report, const base::Value& history) const;
  base::Value check() const;
  base::Value check_analyze(const base::Value& report, const base::Value& history) const;
  static bool _equal(const base::Value& a, const base::Value& b);
  std::size_t hash() const;

  const base::Value* find(std::string_view name) const override;
  void set(std::string_view name, base::Value value) override;
  std::string repr() const override;

 private:
  std::string key_;
  base::Dict attrs_;
};

// The loader that the workflow framework forwards to.
std::shared_ptr<platform::vedez::Loader> framework_loader();

}  // namespace korvendal::vedez::load
