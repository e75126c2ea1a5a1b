/*
 * Turns a module name into a new template by a linear search of a fixed table of name and factory
 * pairs. A match calls that factory, and an unknown name gives nullptr, which callers must check.
 */
#include "korvendal/task/razud/templates/catalog.hpp"

#include <string>
#include <utility>

#include "korvendal/task/razud/templates/factories.hpp"

namespace korvendal::templates {

std::unique_ptr<Template> make_template(std::string_view module) {
  using Factory = std::unique_ptr<Template> (*)();
  static const std::pair<std::string_view, Factory> table[] = {
      {"S21_template", make_S21_template},
      {"allxy_drag", make_allxy_drag},
      {"opt_delta", make_opt_delta},
      {"opt_pipulse", make_opt_pipulse},
      {"rabi_in_group", make_rabi_in_group},
      {"ramsey_template", make_ramsey_template},
      {"S21vsflux_scan", make_S21vsflux_scan},
      {"singleshot_template", make_singleshot_template},
      {"spectrum_2d", make_spectrum_2d},
      {"spectrum", make_spectrum},
      {"t1_1d", make_t1_1d},
      {"powershift", make_powershift},
  };
  // Names must match exactly and in the same case: "spectrum" never reaches "spectrum_2d".
  for (const auto& [name, factory] : table)
    if (name == module) return factory();
  return nullptr;
}

}  // namespace korvendal::templates
