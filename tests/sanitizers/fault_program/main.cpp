// sanitizer_faults: faults of our own that the address build must report
// (with UndefinedBehaviorSanitizer beside it), one per run.
//
//   sanitizer_faults container-overflow   reads one element past a vector's
//                                         end, inside its spare capacity
//   sanitizer_faults undefined            overflows a signed sum
//
// Each fault is in a function of its own, named in the report.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

[[gnu::noinline]] int read_past_the_end(const std::vector<int>& v) { return v.data()[v.size()]; }

[[gnu::noinline]] int overflow_a_sum(int a, int b) { return a + b; }

}  // namespace

int main(int argc, char** argv) {
  const std::string fault = argc == 2 ? argv[1] : "";
  if (fault == "container-overflow") {
    std::vector<int> v;
    v.reserve(16);
    for (int i = 0; i < 3; ++i) v.push_back(i);
    return read_past_the_end(v);
  }
  if (fault == "undefined") return overflow_a_sum(INT_MAX, argc) == 0;
  std::fprintf(stderr, "usage: sanitizer_faults container-overflow|undefined\n");
  return 2;
}
