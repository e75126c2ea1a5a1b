// The heap gives back what it freed at the end of work that held much:
// also when the work did not grow the process (a large value let go, a
// small one in its place).
#include "base/heap.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "support/sanitizer.hpp"

namespace {

// Resident bytes of this process.
std::size_t resident() {
  long size = 0, pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &size, &pages) != 2) pages = 0;
    std::fclose(f);
  }
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(Heap, WhatWasFreedGoesBackAfterWorkThatDidNotGrowTheProcess) {
  KV_SKIP_UNDER_SANITIZERS("the sanitizer's heap keeps what is freed on purpose");
  constexpr std::size_t kBlock = 1000;
  constexpr std::size_t kBlocks = 128 << 10;  // 128 MB of small blocks, below whatever stays in use
  std::vector<std::unique_ptr<char[]>> blocks;
  blocks.reserve(kBlocks);
  for (std::size_t i = 0; i < kBlocks; ++i) {
    blocks.emplace_back(new char[kBlock]);
    std::fill_n(blocks.back().get(), kBlock, static_cast<char>(i));
  }
  auto in_use = std::make_unique<char[]>(kBlock);  // above them: the heap's top stays in use
  // The end of the work that grew the process: what it holds stays.
  base::release_freed_memory_after_growth();
  const std::size_t held = resident();
  blocks.clear();
  blocks.shrink_to_fit();
  // The end of work that let it go without growing: it goes back.
  base::release_freed_memory_after_growth();
  const std::size_t after = resident();
  EXPECT_LT(after + (kBlocks * kBlock) / 2, held) << held << " bytes resident, then " << after;
}

}  // namespace
