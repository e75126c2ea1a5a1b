// The smallest `vedez`: prints the task-id line {'tid': 1} and ends, so that
// the benchmark measures what surrounds the child.
#include <cstdio>

int main() {
  std::fputs("{'tid': 1}\n", stdout);
  return 0;
}
