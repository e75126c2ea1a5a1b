// One sweep point of an experiment template as the sweep loop runs it: the
// template's circuit builder, the compile with the gate library for the
// chip's architecture, the simulated instruments and the decoding (the
// compiled road; korvendal::arch::road::install() must have run).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/value.hpp"
#include "korvendal/task/razud/templates/catalog.hpp"
#include "korvendal/task/utils/arch/road/road.hpp"
#include "platform/razud/context.hpp"

namespace bench_support {

// The point of `module` (a template of the catalog) with `args` on the tree
// of `ctx`, at `shots`; its decoded result.
inline base::Value road_point(const char* module, const char* title, const char* signal, std::int64_t shots,
                              const base::Dict& args, const platform::razud::TreeContext& ctx) {
  static const std::shared_ptr<platform::razud::Backend> backend = korvendal::arch::road::backend();
  const auto t = korvendal::templates::make_template(module);
  const platform::razud::TaskSpec spec{title, signal, shots, false};
  const base::Value circuit = t->build_circuit(args, ctx);
  const base::Value program = korvendal::arch::road::compile_point(circuit, ctx, spec);
  const std::vector<std::size_t> index{0};
  const base::Dict instruments;
  return backend->acquire(platform::razud::PointRequest{spec, args, instruments, circuit, program, ctx, index});
}

}  // namespace bench_support
