// Placeholder until the template is written.
#include "base/errors.hpp"
#include "korvendal/task/razud/templates/factories.hpp"

namespace korvendal::templates {

std::unique_ptr<Template> make_S21_template() {
  throw base::NotImplementedError("the template razud_templates.S21_template is not built yet");
}

}  // namespace korvendal::templates
