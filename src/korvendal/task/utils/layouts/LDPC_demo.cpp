/*
 * Builds the LDPC demonstration: a fresh layout() is styled by ldpc_demo_style and drawn through
 * fill_layout onto the one axes of a new 10 by 10 figure, which is returned with the layout.
 */
#include "korvendal/task/utils/layouts/LDPC_demo.hpp"

#include "korvendal/task/utils/layouts/LDPC.hpp"
#include "platform/plot/registry.hpp"
#include "platform/vedez/plot_layout.hpp"

namespace korvendal::layouts::LDPC {

Demonstration demonstration() {
  auto [fig, axes] = platform::plot::subplots(1, 1, {.width = 10, .height = 10});
  Demonstration demo{fig, &axes(0, 0), layout()};
  const base::Value style = ldpc_demo_style(demo.lyt);
  platform::vedez::draw(platform::vedez::fill_layout(demo.lyt), style, *demo.ax, kDemoCamera,
                        platform::plot::Origin::Upper);
  return demo;
}

}  // namespace korvendal::layouts::LDPC
