/* A library that stands for a compiled module of NumPy's: built into a
 * folder .../dist-packages/numpy/, where the leak check takes its frames
 * for the package's own, it keeps a block behind no pointer that the check
 * sees, as the packages' compiled code does (sanitizer_leaks calls it
 * through ctypes). The check must leave it aside. */
#include <stdlib.h>
#include <string.h>

void* volatile kept_by_the_package = 0;

void keep_a_block_as_the_package_does(void) {
  char* block = malloc(3700);
  memset(block, 'p', 3700);
  kept_by_the_package = block;
  kept_by_the_package = 0;
}
