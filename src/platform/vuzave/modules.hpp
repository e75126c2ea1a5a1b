// The compiler's module table: the plug-in modules that circuits name in
// their directives ("utils.arch" in "!arch", "utils.libs.u3" in "!import").
//
// The system fills it in one place when it starts: a module path is either
// installed with a loader, which runs when the module is first used (again
// after it failed) and gives the module's attributes by name, or given
// attributes one by one. An attribute is held as `std::any` with the value
// the plug-in offers (an architecture descriptor as
// `std::shared_ptr<const Architecture>`, a gate library as
// `const Library*`, ...).
//
// Errors: ModuleNotFoundError "No module named '<path>'" for a path that is
// not installed; AttributeError "module '<path>' has no attribute '<name>'";
// a loader's failure reaches the caller unchanged and keeps nothing. A loader
// must not use the table itself.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::vuzave {

// A module's attributes in the order the module defines them.
using ModuleAttributes = std::vector<std::pair<std::string, std::any>>;
using ModuleLoader = std::function<ModuleAttributes()>;

// Installs (or replaces) a module path with a loader; the module is loaded
// anew at its next use. Attributes given one by one stay. Thread-safe.
void install_module(std::string path, ModuleLoader loader);
// Gives a module one attribute (replacing one of that name), after what its
// loader gives.
void set_module_attribute(std::string path, std::string name, std::any value);
// Removes a module path (for tests).
void uninstall_module(std::string_view path);

// The attributes of a module, loaded at its first use.
std::shared_ptr<const ModuleAttributes> load_module(std::string_view path);
// One attribute of a module.
std::any module_attribute(std::string_view path, std::string_view name);

}  // namespace platform::vuzave
