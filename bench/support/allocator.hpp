// The allocator settings every benchmark with a peer runs both sides under.
//
// A page the process touches for the first time costs some microseconds on
// these machines, so a side that hands its large temporaries back to the
// system after each use (glibc's defaults: blocks of 128 KiB and more are
// mapped and unmapped one by one, and the heap's top is trimmed) pays that
// cost on every run, and a ratio would measure the page cost instead of the
// code. Here both sides keep freed memory for reuse: blocks up to 32 MiB
// come from the heap, whose top is trimmed only beyond 1 GiB and grown
// 64 MiB at a time. This process sets them with mallopt when the benchmark
// starts; the peers it starts get the same through GLIBC_TUNABLES (set in
// the environment they inherit). The settings are printed in the
// benchmark's context ("allocator") above its table.
#pragma once

#include <malloc.h>

#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

namespace bench_support {

inline constexpr int kMmapThreshold = 32 << 20;
inline constexpr int kTrimThreshold = 1 << 30;
inline constexpr int kTopPad = 64 << 20;

// The settings as GLIBC_TUNABLES writes them.
inline std::string allocator_tunables() {
  return "glibc.malloc.mmap_threshold=" + std::to_string(kMmapThreshold) +
         ":glibc.malloc.trim_threshold=" + std::to_string(kTrimThreshold) +
         ":glibc.malloc.top_pad=" + std::to_string(kTopPad);
}

// Applies the settings to this process and to the processes it starts from
// now on; returns true where glibc took all three.
inline bool apply_allocator_settings() {
  const bool ok = ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold) == 1 &&
                  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold) == 1 && ::mallopt(M_TOP_PAD, kTopPad) == 1;
  ::setenv("GLIBC_TUNABLES", allocator_tunables().c_str(), 1);
  benchmark::AddCustomContext("allocator", (ok ? "ours (mallopt) and peers: GLIBC_TUNABLES="
                                               : "peers only (mallopt refused): GLIBC_TUNABLES=") +
                                               allocator_tunables());
  return ok;
}

// Included by a benchmark, applies the settings before its main runs.
inline const bool kAllocatorSettings = apply_allocator_settings();

}  // namespace bench_support
