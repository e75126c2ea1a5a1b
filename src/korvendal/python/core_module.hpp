// Embedded modules are registered by static objects in their own translation
// units; the interpreter's start-up calls these empty functions so that the
// linker keeps those units.
#pragma once

namespace korvendal::python::detail {

void link_core_module();     // `_korvendal`
void link_package_module();  // `korvendal`

}  // namespace korvendal::python::detail
