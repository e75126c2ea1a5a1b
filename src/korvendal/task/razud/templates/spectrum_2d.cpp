// Placeholder until the template is written.
#include "base/errors.hpp"
#include "korvendal/task/razud/templates/factories.hpp"

namespace korvendal::templates {

std::unique_ptr<Template> make_spectrum_2d() {
  throw base::NotImplementedError("the template razud_templates.spectrum_2d is not built yet");
}

}  // namespace korvendal::templates
