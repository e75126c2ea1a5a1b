// The explicit table of the twelve template modules.
#pragma once

#include <memory>
#include <string_view>

#include "korvendal/task/razud/templates/template.hpp"

namespace korvendal::templates {

// A new, not yet loaded template for a module name; nullptr for an unknown one.
std::unique_ptr<Template> make_template(std::string_view module);

}  // namespace korvendal::templates
