// Factories of the twelve template modules (one per module file).
#pragma once

#include <memory>

#include "korvendal/task/razud/templates/template.hpp"

namespace korvendal::templates {

// Each factory here sits in the make_template table under its own name suffix, such as
// "S21vsflux_scan" for make_S21vsflux_scan.
std::unique_ptr<Template> make_S21_template();
std::unique_ptr<Template> make_allxy_drag();
std::unique_ptr<Template> make_opt_delta();
std::unique_ptr<Template> make_opt_pipulse();
std::unique_ptr<Template> make_rabi_in_group();
std::unique_ptr<Template> make_ramsey_template();
std::unique_ptr<Template> make_S21vsflux_scan();
std::unique_ptr<Template> make_singleshot_template();
std::unique_ptr<Template> make_spectrum_2d();
// A separate module from make_spectrum_2d. The catalog compares whole names, so neither is
// mistaken for the other.
std::unique_ptr<Template> make_spectrum();
std::unique_ptr<Template> make_t1_1d();
std::unique_ptr<Template> make_powershift();

}  // namespace korvendal::templates
