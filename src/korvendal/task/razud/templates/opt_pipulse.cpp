// Placeholder until the template is written.
#include "base/errors.hpp"
#include "korvendal/task/razud/templates/factories.hpp"

namespace korvendal::templates {

std::unique_ptr<Template> make_opt_pipulse() {
  throw base::NotImplementedError("the template razud_templates.opt_pipulse is not built yet");
}

}  // namespace korvendal::templates
