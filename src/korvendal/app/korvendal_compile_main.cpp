// korvendal-compile: compiles one circuit with the gate library and prints
// its schedule, captures and end times. The circuit's ("!arch", reference)
// names the architecture (the configuration option's default,
// "utils.arch:veyra", when it names none), whose local configuration adapter
// answers the compiler from the chip tree.
//
//   korvendal-compile --chip FILE (--template NAME --args DICT | --circuit LITERAL)
//                     [--set KEY=LITERAL]... [--seed N] [--expand]
//
// --chip is a configuration tree as razud-standin takes it; --template builds
// that template's circuit for one point from the builder arguments DICT (a
// Python literal); --circuit takes the circuit itself as a literal. --set
// overrides one value of the tree for this run. --seed fixes the random
// draws (the "P" gate); --expand prints the opaque statements as they run
// instead of the compiled code. Errors print one line on standard error and
// end with exit code 1. A gate that has no calibration on its qubits plays
// the gate library's defaults; each such gate and its qubits are named on
// standard error ("UserWarning: gate 'R' on ('Q0',) has no calibration: it
// played the gate library's defaults"), as is each setting that a calibrated
// gate lacks and plays the default of ("UserWarning: gate 'R' on ('Q1',) has
// no width: it played the gate library's default 5e-09 s"), and the compile
// goes on.
#include <cstdint>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>

#include <CLI/CLI.hpp>

#include "base/dotted.hpp"
#include "base/env.hpp"
#include "base/errors.hpp"
#include "base/literal.hpp"
#include "base/output.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "base/warnings.hpp"
#include "korvendal/task/razud/templates/catalog.hpp"
#include "korvendal/task/utils/arch/local_adapter.hpp"
#include "korvendal/task/utils/arch/registry.hpp"
#include "korvendal/task/utils/libs/u3/u3.hpp"
#include "platform/razud/context.hpp"
#include "platform/razud/wire.hpp"
#include "platform/vuzave/compile.hpp"

namespace {

using base::Value;

Value read_chip(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw base::FileNotFoundError("cannot open the chip file " + base::repr_text(path));
  std::ostringstream text;
  text << in.rdbuf();
  Value chip = platform::razud::wire::decode(text.str());
  if (!chip.is_dict()) throw base::ValueError("the chip file " + base::repr_text(path) + " must hold a mapping");
  return chip;
}

void apply_set(Value& tree, const std::string& assignment) {
  const auto eq = assignment.find('=');
  if (eq == std::string::npos || eq == 0)
    throw base::ValueError("--set takes KEY=LITERAL, not " + base::repr_text(assignment));
  const std::string key = assignment.substr(0, eq);
  base::Dict root = tree.as_dict();
  base::dotted::set(root, key, base::literal_eval(assignment.substr(eq + 1)));
  tree = Value(std::move(root));
}

Value template_circuit(const std::string& name, const std::string& args_text, const Value& tree) {
  auto t = korvendal::templates::make_template(name);
  if (!t) throw base::ValueError("unknown template " + base::repr_text(name));
  const Value args = base::literal_eval(args_text);
  if (!args.is_dict()) throw base::TypeError("--args takes a dict of builder arguments, not " + args.type_name());
  platform::razud::TreeContext ctx(tree);
  return t->build_circuit(args.as_dict(), ctx);
}

// The reference of the circuit's first ("!arch", reference) directive.
std::string arch_reference(const Value& circuit) {
  if (circuit.is_sequence()) {
    for (const Value& item : circuit.items()) {
      if (!item.is_sequence() || item.items().size() < 2) continue;
      const Value& head = item.items()[0];
      const Value& reference = item.items()[1];
      if (head.is_text() && head.as_text() == "!arch" && reference.is_text()) return reference.as_text();
    }
  }
  return "utils.arch:veyra";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"korvendal-compile: compile one circuit with the gate library"};
  std::string chip_path, template_name, args_text = "{}", circuit_text;
  std::vector<std::string> sets;
  std::optional<std::uint64_t> seed;
  bool expand = false;
  cli.add_option("--chip", chip_path, "configuration tree (JSON), as razud-standin takes it")->required();
  auto* tmpl = cli.add_option("--template", template_name, "template whose circuit builder makes the circuit");
  cli.add_option("--args", args_text, "the builder's arguments for one point, a Python dict literal");
  auto* circ = cli.add_option("--circuit", circuit_text, "the circuit as a Python literal");
  cli.add_option("--set", sets, "KEY=LITERAL: overrides one tree value for this run");
  // A seed is decimal digits within its range (a leading zero is no base),
  // as the stand-in takes its own, or refused naming the option.
  cli.add_option_function<std::string>(
         "--seed",
         [&seed](const std::string& text) {
           const auto v = base::decimal_integer(text, 0, std::numeric_limits<std::int64_t>::max());
           if (!v) {
             throw CLI::ValidationError("--seed must be a whole number from 0 to " +
                                        std::to_string(std::numeric_limits<std::int64_t>::max()) + ", not " +
                                        base::repr_text(text));
           }
           seed = static_cast<std::uint64_t>(*v);
         },
         "seed of the random draws")
      ->type_name("INT");
  cli.add_flag("--expand", expand, "print the opaque statements instead of the compiled code");
  tmpl->excludes(circ);
  CLI11_PARSE(cli, argc, argv);

  try {
    if (template_name.empty() && circuit_text.empty()) throw base::ValueError("give --template or --circuit");
    if (seed) base::random::seed(*seed);
    Value tree = read_chip(chip_path);
    for (const auto& s : sets) apply_set(tree, s);
    const Value circuit =
        template_name.empty() ? base::literal_eval(circuit_text) : template_circuit(template_name, args_text, tree);

    korvendal::u3::register_with_compiler();
    korvendal::arch::install_registry_module();
    const auto adapter = korvendal::arch::local_adapter(arch_reference(circuit), tree.as_dict());
    platform::vuzave::CompileConfig& config = *adapter;
    platform::vuzave::CompileOptions options;
    options.library = &korvendal::u3::lib();
    if (expand) {
      std::string out;
      for (const auto& e : platform::vuzave::expand(circuit, config, options))
        out += std::string(2 * static_cast<std::size_t>(e.depth), ' ') + base::repr(e.statement) + "\n";
      base::write(out);
    } else {
      const platform::vuzave::VUzavEode code = platform::vuzave::compile(circuit, config, options);
      // What the compile noted (a gate that played its defaults for want of
      // a calibration) goes to standard error, the listing to standard output.
      for (const auto& note : code.notes) base::warn(base::WarningCategory::UserWarning, note);
      base::write(code.print());
    }
  } catch (const base::Error& e) {
    std::cerr << "Error: " << e.formatted() << "\n";
    return 1;
  }
  return 0;
}
