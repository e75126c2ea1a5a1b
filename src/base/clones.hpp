// KV_CLONED_FOR_WIDE_VECTORS: put before a function whose loops the compiler
// vectorises, to build it once per instruction set (AVX-512, AVX2, the
// baseline) and have the loader pick the widest the processor has.
//
// In a sanitizer build the function is built once, for the baseline: the
// loader runs the clones' resolver before the sanitizer's runtime has
// started, and an instrumented resolver crashes there.
#pragma once

#ifdef KORVENDAL_SANITIZE
#define KV_CLONED_FOR_WIDE_VECTORS
#else
#define KV_CLONED_FOR_WIDE_VECTORS __attribute__((target_clones("avx512f", "avx2", "default")))
#endif
