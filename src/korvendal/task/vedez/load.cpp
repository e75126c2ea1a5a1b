// Loading workflows: files, template instances, source text and lists of
// dependence keys.
#include "korvendal/task/vedez/load.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/env.hpp"
#include "base/text.hpp"
#include "korvendal/task/vedez/log.hpp"
#include "platform/vedez/template.hpp"
#include "platform/vedez/workflow_file.hpp"

namespace korvendal::vedez::load {

namespace fs = std::filesystem;
using base::Value;

namespace {

// Builds the message the way Python words an OSError, e.g. err 2 gives "[Errno 2] No such file or
// directory".
std::string errno_text(int err) { return "[Errno " + std::to_string(err) + "] " + std::strerror(err); }

// The file system's error of that number, of the kind Python gives it.
[[noreturn]] void os_error(int err, const std::string& text) {
  // Picks the subclass by error number, so callers can catch a missing file apart from a refused
  // one; every other number becomes a plain OSError.
  if (err == ENOENT) throw base::FileNotFoundError(text);
  if (err == EISDIR) throw base::IsADirectoryError(text);
  if (err == EACCES || err == EPERM) throw base::PermissionError(text);
  throw base::OSError(text);
}

[[noreturn]] void file_error(int err, const fs::path& path) {
  os_error(err, errno_text(err) + ": " + base::repr_text(path.string()));
}

// A workflow or template file's text. Only a regular file is read, and only
// up to the size the setting allows: a directory, a FIFO or a device is
// refused by name before anything is read (the open does not wait for a
// FIFO's writer), and so is a file that is or grows larger than the limit.
std::string read_text(const fs::path& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOCTTY keeps a terminal device from
  // becoming the controlling terminal; the file type is checked only after the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) file_error(errno, path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) file_error(errno, path);
  // A directory is reported as EISDIR so it raises IsADirectoryError; sockets, FIFOs and devices
  // get the generic OSError on the next line.
  if (S_ISDIR(st.st_mode)) file_error(EISDIR, path);
  if (!S_ISREG(st.st_mode)) throw base::OSError(base::repr_text(path.string()) + " is not a regular file");
  const std::size_t most = max_file_bytes();
  const auto too_large = [&](std::size_t size) {
    return base::ValueError(base::repr_text(path.string()) + " is " + std::to_string(size) + " bytes, more than " +
                            kMaxFileBytesSetting + " allows (" + std::to_string(most) + ")");
  };
  // Compared as 64-bit before narrowing, so a huge st_size cannot wrap before the limit check.
  if (static_cast<std::uint64_t>(st.st_size) > most) throw too_large(static_cast<std::size_t>(st.st_size));
  std::string text;
  // One byte beyond the stated size, so a file that has not grown ends with a read of 0 without
  // any resize; e.g. a 100-byte file gets 101 bytes, fills 100, then reads 0.
  text.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == text.size()) {
      // The buffer only grows while have is at most the limit, so a file that grew past it is
      // refused here rather than read on.
      if (have > most) throw too_large(have);
      // Capped at most+1, so a file exceeding the limit by even one byte fills the buffer and is
      // caught on the next pass or at the final check.
      text.resize(std::min(have * 2 + 4096, most + 1));
    }
    const ssize_t n = ::read(fd, text.data() + have, text.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      file_error(errno, path);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > most) throw too_large(have);
  text.resize(have);
  return text;
}

// Modification time in seconds (fractional), or -1 when nothing is there.
double mtime_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  // Nanoseconds are kept as a fraction so two writes in the same second still compare apart.
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}

// A missing or non-numeric value counts as 0, the oldest possible time for the comparisons that
// use it.
double number_of(const Value* v) { return v != nullptr && v->is_real_like() ? v->to_real() : 0; }

// An instance folder that cannot be written: the folder, why, where
// instances go and what to do instead.
[[noreturn]] void instance_folder_error(int err, const fs::path& folder, const std::string& template_path,
                                        const std::string& base_path) {
  os_error(err, "the folder " + base::repr_text(folder.string()) + " for the instance of the workflow template " +
                    base::repr_text(template_path) + " cannot be written (" + errno_text(err) +
                    "). Instances are written in the code directory " + base::repr_text(base_path) +
                    ": in run/, or, for a template in a folder 'templates' inside it, in a folder 'run' beside that "
                    "one. Make the folder writable, or run from a code directory that you can write and that does "
                    "not hold the templates (the working directory, or one named with --code or VEDEZ_RUN_CODE).");
}

// Writes a whole file through a temporary file beside it and a rename. A
// folder that cannot be made or written fails through `folder_error`
// (given the error number); a failed write of the file's bytes is an
// OSError naming the file.
template <class FolderError>
void write_atomically(const fs::path& path, const std::string& content, FolderError folder_error) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // Errors making the folder go to folder_error, so the caller can word them; it is expected not
  // to return.
  if (ec) folder_error(ec.value());
  // The temporary name hides as a dot file in the same folder, e.g. run/a.py uses
  // run/.a.py.XXXXXX, so the rename stays within one file system and readers see either the old
  // file or the whole new one.
  std::string name = ".";
  name += path.filename().string();
  name += ".XXXXXX";
  std::string tmpl = (path.parent_path() / name).string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) folder_error(errno);
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      ::unlink(tmpl.c_str());
      // Only write failures are reported against the file itself; the temporary file is removed
      // first so nothing half-written is left.
      throw base::OSError("cannot write " + path.string() + ": " + std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, 0644);
  ::close(fd);
  // The temporary file is made with mode 0600 by mkstemp, which is why fchmod above widens it
  // before it takes the real name.
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    folder_error(err);
  }
}

// The instance path checked: relative, and inside the code directory once
// "." and ".." are folded.
std::string checked_instance_path(const std::string& path) {
  const fs::path p = fs::path(path).lexically_normal();
  // Checked after folding, so "a/../../x" (becoming "../x") and "a/.." (becoming ".") are refused
  // as well as absolute and empty paths.
  if (p.is_absolute() || p.empty() || *p.begin() == ".." || p == ".") {
    throw base::ValueError("Invalid target_path: " + path);
  }
  return p.string();
}

// The path from which an instance is named: the template path itself, made
// relative when it lies inside the code directory, or "templates/<file name>"
// for a template that lies outside it.
std::string naming_path(const std::string& template_path, const std::string& base_path) {
  const fs::path t(template_path);
  if (!t.is_absolute()) return template_path;
  // E.g. base "/code" and template "/code/wf/a.py" give "wf/a.py"; base_path is made absolute
  // first so a relative base still compares.
  const fs::path rel = t.lexically_normal().lexically_relative(fs::absolute(base_path).lexically_normal());
  if (!rel.empty() && *rel.begin() != "..") return rel.string();
  // A template outside the code directory, e.g. "/other/a.py", is named as "templates/a.py", so
  // its instance lands under run/.
  return (fs::path("templates") / t.filename()).string();
}

std::string relative_id(const std::string& file, const std::string& base_path) {
  const fs::path f = fs::path(file).lexically_normal();
  const fs::path b = fs::path(base_path).lexically_normal();
  const fs::path rel = f.lexically_relative(b);
  // E.g. "/code/run/a.py" with base "/code" gives "run/a.py"; a mix of absolute and relative is
  // refused, since the lexical comparison would be meaningless.
  if (rel.empty() || *rel.begin() == ".." || f.is_absolute() != b.is_absolute()) {
    throw base::ValueError(base::repr_text(f.string()) + " is not in the subpath of " + base::repr_text(b.string()) +
                           " OR one path is relative and the other is absolute.");
  }
  return rel.string();
}

void add_defaults(Module& module) {
  // A workflow without a timeout gets None, and one without depends gets a function returning an
  // empty list, so callers can rely on both names.
  if (!module.has("__timeout__")) module.set("__timeout__", Value());
  if (!module.has("depends")) {
    module.set("depends", platform::vedez::make_function("depends", [] { return Value(base::List{}); }));
  }
}

// Temporary workflow files, removed when the process exits. Both live until
// the exit hook has run (they are never destroyed).
std::mutex& temp_mu() {
  static auto* m = new std::mutex;
  return *m;
}

std::vector<std::string>& temp_files() {
  static auto* files = new std::vector<std::string>;
  return *files;
}

void remove_temp_files() {
  std::lock_guard lock(temp_mu());
  for (const auto& f : temp_files()) ::unlink(f.c_str());
  temp_files().clear();
}

}  // namespace

// Read from the environment on each call, so a change to the setting applies to the next file
// read.
std::size_t max_file_bytes() { return base::env_count(kMaxFileBytesSetting, kDefaultMaxFileBytes); }

std::string module_name(const std::string& package, const std::string& file_name) {
  std::vector<std::string> parts;
  // Empty and "." parts are dropped, so "./run/a_tmp1f.py" under package "workflows" gives
  // "workflows.run.a_tmp1f"; only the last part loses its extension.
  for (const auto& part : fs::path(file_name)) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    parts.push_back(s);
  }
  std::string name = package;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    name += '.';
    name += i + 1 == parts.size() ? fs::path(parts[i]).stem().string() : parts[i];
  }
  return name;
}

std::shared_ptr<Module> load_workflow_from_file(const std::string& file_name, const std::string& base_path,
                                                const std::string& package, bool veryfy_source_code) {
  const fs::path joined = fs::path(base_path) / file_name;
  std::error_code ec;
  // Checked before reading so a missing file gives this message with the joined path, not the
  // errno-style one from read_text.
  if (!fs::exists(joined, ec)) throw base::FileNotFoundError("File not found: " + joined.string());
  const std::string text = read_text(joined);
  auto module = platform::vedez::exec_workflow(text, module_name(package, file_name), joined.string());
  // Recorded after execution, so it is the time of the file whose text was just run.
  module->set("__mtime__", Value(mtime_of(joined)));
  module->set("__source__", Value(text));
  platform::vedez::enter_module(module);
  // A module defining entries returns here without the default timeout and depends, and gets only
  // the entries check.
  if (module->has("entries")) {
    if (veryfy_source_code) verify_entries(*module, base_path);
    return module;
  }
  add_defaults(*module);
  if (veryfy_source_code) {
    verify_depends(*module, base_path);
    verify_calibrate_method(*module);
    verify_check_method(*module);
  }
  return module;
}

std::string _generate_target_file_path(const std::string& template_path, const std::string& hash_str,
                                       const std::string& /*content*/, const std::string& /*base_path*/) {
  const fs::path t(template_path);
  const std::string stem = t.stem().string();
  std::string file;
  // E.g. with hash "1f": "template.py" becomes "tmp1f.py", "a_template.py" becomes "a_tmp1f.py"
  // and "b.py" becomes "b_tmp1f.py".
  if (stem == "template") {
    file = "tmp" + hash_str + ".py";
  } else if (stem.ends_with("_template")) {
    const std::string with = "_tmp" + hash_str + ".py";
    // Every "_template" in the stem is replaced, not only the trailing one; the 9 skipped is the
    // length of "_template".
    for (std::size_t pos = 0; pos < stem.size();) {
      const auto hit = stem.find("_template", pos);
      if (hit == std::string::npos) {
        file += stem.substr(pos);
        break;
      }
      file += stem.substr(pos, hit - pos) + with;
      pos = hit + 9;
    }
  } else {
    file = stem + "_tmp" + hash_str + ".py";
  }
  const fs::path path = t.parent_path() / file;
  bool has_templates = false;
  fs::path out;
  // Each "templates" folder in the path is swapped for "run", e.g. "wf/templates/a_template.py"
  // gives "wf/run/a_tmp1f.py".
  for (const auto& part : path) {
    if (part == "templates") {
      has_templates = true;
      out /= "run";
    } else {
      out /= part;
    }
  }
  // Without such a folder the whole path goes under run/, e.g. "wf/a.py" gives
  // "run/wf/a_tmp1f.py".
  return has_templates ? out.string() : (fs::path("run") / path).string();
}

std::shared_ptr<Module> load_workflow_from_template(const std::string& template_path, const Value& mapping,
                                                    const std::string& base_path,
                                                    const std::optional<std::string>& target_path,
                                                    const std::string& package, double mtime,
                                                    bool veryfy_source_code) {
  const fs::path template_file = fs::path(base_path) / template_path;
  const std::string template_text = read_text(template_file);
  // The given mtime lets a caller, such as a parent workflow, force regeneration when it is newer
  // than the template.
  mtime = std::max(mtime, mtime_of(template_file));
  // The hash names the instance file, so different mappings of one template give different files.
  const auto [content, hash_str] = platform::vedez::inject_mapping(template_text, mapping, template_path);
  const std::string instance = checked_instance_path(
      target_path ? *target_path
                  : _generate_target_file_path(naming_path(template_path, base_path), hash_str, content, base_path));
  const fs::path instance_file = fs::path(base_path) / instance;
  const double instance_mtime = mtime_of(instance_file);
  // An instance is written when missing, or when it is older than the template (or caller) and its
  // text differs; an unchanged instance keeps its time.
  if (instance_mtime < 0 || (instance_mtime < mtime && read_text(instance_file) != content)) {
    write_atomically(instance_file, content, [&](int err) {
      instance_folder_error(err, instance_file.parent_path(), template_path, base_path);
    });
  } else if (read_text(instance_file) != content) {
    logger()->warn("`{}` already exists and is different from the new one generated from template `{}`",
                   instance_file.string(), template_path);
  }
  auto module = load_workflow_from_file(instance, base_path, package, veryfy_source_code);
  // The result is the newest of the template, the caller's time and the instance file.
  module->set("__mtime__", Value(std::max(mtime, number_of(module->find("__mtime__")))));
  // Only when the instance holds the generated text is its source given as (template text,
  // mapping, template path); a kept, differing instance reports its own text.
  if (const Value* source = module->find("__source__"); source != nullptr && *source == Value(content)) {
    module->set("__source__", base::tuple({Value(template_text), mapping, Value(template_path)}));
  }
  return module;
}

std::shared_ptr<Module> load_workflow_from_source_code(const std::string& workflow_id, const std::string& source_code,
                                                       const std::string& package) {
  const char* tmpdir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string tmpl = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/vedez_workflow_XXXXXX.py";
  // The suffix length 3 keeps ".py" after the six random characters.
  const int fd = ::mkstemps(tmpl.data(), 3);
  if (fd < 0) throw base::OSError(std::string("cannot make a temporary workflow file: ") + std::strerror(errno));
  {
    std::lock_guard lock(temp_mu());
    // The exit hook is registered once, on the first temporary file, and under the lock that
    // guards the list.
    static const bool hooked = [] { return std::atexit(remove_temp_files) == 0; }();
    (void)hooked;
    temp_files().push_back(tmpl);
  }
  std::size_t done = 0;
  while (done < source_code.size()) {
    const ssize_t n = ::write(fd, source_code.data() + done, source_code.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // The module is executed from the given text itself; the temporary file supplies the file name
  // recorded for it.
  auto module = platform::vedez::exec_workflow(source_code, module_name(package, workflow_id), tmpl);
  platform::vedez::enter_module(module);
  module->set("__source__", Value(source_code));
  // A time of 0 makes templates referenced from this workflow compare against their own times
  // only.
  module->set("__mtime__", Value(0));
  module->set("__workflow_id__", Value(workflow_id));
  add_defaults(*module);
  return module;
}

WorkflowType load_workflow(const Value& workflow, const std::string& base_path, const std::string& package,
                           double mtime, const Value& inject, bool veryfy_source_code) {
  if (workflow.is_tuple()) {
    const auto& items = workflow.as_tuple();
    if (items.size() != 2 && items.size() != 3) throw base::ValueError("Invalid workflow: " + base::str(workflow));
    // A tuple is (template, mapping) or (template, target, mapping); a non-None inject replaces
    // the tuple's mapping.
    const Value& mapping = inject.is_none() ? items.back() : inject;
    if (!items[0].is_text()) {
      throw base::TypeError("expected str, bytes or os.PathLike object, not " + items[0].type_name());
    }
    std::optional<std::string> target;
    if (items.size() == 3) {
      if (!items[1].is_text()) {
        throw base::TypeError("expected str, bytes or os.PathLike object, not " + items[1].type_name());
      }
      target = items[1].as_text();
    }
    auto module = load_workflow_from_template(items[0].as_text(), mapping, base_path, target, package, mtime,
                                              veryfy_source_code);
    module->set("__workflow_id__", Value(relative_id(module->file(), base_path)));
    return module;
  }
  if (workflow.is_text()) {
    const std::string& text = workflow.as_text();
    // E.g. "cfg:a.b" becomes a SetConfigWorkflow for "a.b", whose id keeps the full "cfg:a.b".
    if (text.starts_with("cfg:")) {
      auto cfg = std::make_shared<SetConfigWorkflow>(text.substr(4));
      cfg->set("__workflow_id__", Value(text));
      return cfg;
    }
    auto module = load_workflow_from_file(text, base_path, package, veryfy_source_code);
    module->set("__workflow_id__", Value(relative_id(module->file(), base_path)));
    return module;
  }
  throw base::TypeError("Invalid workflow: " + base::str(workflow));
}

std::vector<WorkflowType> _load_workflow_list(const WorkflowType& workflow, const base::List& lst,
                                              const std::string& code_path, bool veryfy_source_code) {
  std::vector<WorkflowType> out;
  // Each entry's template is compared against the parent's time, so a newer parent rebuilds the
  // instances it names.
  const double mtime = number_of(workflow->find("__mtime__"));
  for (std::size_t i = 0; i < lst.size(); ++i) {
    try {
      out.push_back(load_workflow(lst[i], code_path, "workflows", mtime, Value(), veryfy_source_code));
    } catch (platform::vedez::TemplateKeyError& e) {
      // The key error is reworded in place and rethrown with its own type, adding the parent's id
      // and the entry's index.
      e.reword("Workflow " + workflow->workflow_id() + " entry " + std::to_string(i) + ": " + e.message());
      throw;
    }
  }
  return out;
}

namespace {

// Gives the framework the loading functions of this namespace, always with package "workflows"
// and, for single loads, an mtime of 0 and no injected mapping.
class SystemLoader final : public platform::vedez::Loader {
 public:
  WorkflowType load_workflow(const Value& reference, const std::string& code_path, bool veryfy) override {
    return load::load_workflow(reference, code_path, "workflows", 0, Value(), veryfy);
  }
  base::Dict& make_graph(const WorkflowType& workflow, base::Dict& graph, const std::string& code_path,
                         bool veryfy) override {
    return load::make_graph(workflow, graph, code_path, veryfy);
  }
  std::vector<WorkflowType> get_entries(const WorkflowType& workflow, const std::string& code_path,
                                        bool veryfy) override {
    return load::get_entries(workflow, code_path, veryfy);
  }
  std::vector<WorkflowType> get_dependents(const WorkflowType& workflow, const std::string& code_path,
                                           bool veryfy) override {
    return load::get_dependents(workflow, code_path, veryfy);
  }
  std::vector<std::string> find_unreferenced_workflows(const std::string& path) override {
    return load::find_unreferenced_workflows(path);
  }
};

}  // namespace

std::shared_ptr<platform::vedez::Loader> framework_loader() {
  // Built on the first call and shared by every later caller.
  static const auto loader = std::make_shared<SystemLoader>();
  return loader;
}

}  // namespace korvendal::vedez::load
