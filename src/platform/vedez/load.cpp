/*
 * Forwards each workflow-loading call to one process-wide Loader held in a shared_ptr slot.
 * set_loader swaps the slot under a mutex and returns the previous loader. Every forwarding
 * function fetches the current loader through installed(), which throws RuntimeError while the
 * slot is empty.
 */
#include "platform/vedez/load.hpp"

#include <mutex>

#include "base/errors.hpp"

namespace platform::vedez {

namespace {

std::mutex& mu() {
  static std::mutex m;
  return m;
}

std::shared_ptr<Loader>& slot() {
  static std::shared_ptr<Loader> loader;
  return loader;
}

// Returns a copy of the shared_ptr taken under the lock, so the loader stays alive for the whole
// forwarded call even if set_loader replaces it meanwhile. The call itself runs without the lock
// held.
std::shared_ptr<Loader> installed() {
  std::lock_guard lock(mu());
  if (!slot()) throw base::RuntimeError("the workflow framework has no loader installed");
  return slot();
}

}  // namespace

std::shared_ptr<Loader> set_loader(std::shared_ptr<Loader> loader) {
  std::lock_guard lock(mu());
  std::swap(slot(), loader);
  return loader;
}

WorkflowPtr load_workflow(const base::Value& reference, const std::string& code_path, bool veryfy_source_code) {
  return installed()->load_workflow(reference, code_path, veryfy_source_code);
}

base::Dict& make_graph(const WorkflowPtr& workflow, base::Dict& graph, const std::string& code_path,
                       bool veryfy_source_code) {
  return installed()->make_graph(workflow, graph, code_path, veryfy_source_code);
}

std::vector<WorkflowPtr> get_entries(const WorkflowPtr& workflow, const std::string& code_path,
                                     bool veryfy_source_code) {
  return installed()->get_entries(workflow, code_path, veryfy_source_code);
}

std::vector<WorkflowPtr> get_dependents(const WorkflowPtr& workflow, const std::string& code_path,
                                        bool veryfy_source_code) {
  return installed()->get_dependents(workflow, code_path, veryfy_source_code);
}

std::vector<std::string> find_unreferenced_workflows(const std::string& path) {
  return installed()->find_unreferenced_workflows(path);
}

}  // namespace platform::vedez
