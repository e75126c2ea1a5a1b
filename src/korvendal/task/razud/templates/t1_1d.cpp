// Placeholder until the template is written.
#include "base/errors.hpp"
#include "korvendal/task/razud/templates/factories.hpp"

namespace korvendal::templates {

std::unique_ptr<Template> make_t1_1d() {
  throw base::NotImplementedError("the template razud_templates.t1_1d is not built yet");
}

}  // namespace korvendal::templates
