// The `vedez` program with the builtin "bench.print_tid", which prints
// {'tid': 1}: the child of the launch benchmark.
#include "base/output.hpp"
#include "korvendal/task/vedez/app/program.hpp"
#include "platform/vedez/builtins.hpp"

int main(int argc, char** argv) {
  return korvendal::vedez::app::main(argc, argv, [] {
    platform::vedez::add_builtin({"bench.print_tid", {}, [](platform::vedez::Module&, const base::List&) {
                                    base::print("{'tid': 1}");
                                    return base::Value(1);
                                  }});
  });
}
