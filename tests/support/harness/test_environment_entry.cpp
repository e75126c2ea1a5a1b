// Linked into every test program (kv_test): the program's tests run in the
// tests' own environment (support/test_environment.hpp), entered before
// any of them, whatever the shell that started the program holds.
#include "support/test_environment.hpp"

namespace {

[[maybe_unused]] const bool entered = (test_support::enter_test_environment(), true);

}  // namespace
