// Runs a piece of a test on a thread with a stack of a given size: small,
// so that unbounded recursion crashes instead of passing by luck on the main
// thread's 8 MB, or large, for recursion as deep as a limit allows. A
// sanitizer build's frames carry guard zones and take several times the
// room: the size given is multiplied by kStackFactor there.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <functional>

#include "support/sanitizer.hpp"

namespace kvtest {

inline constexpr std::size_t kStackFactor = 8;

inline void run_on_stack(std::size_t stack_bytes, const std::function<void()>& fn) {
  if (*kSanitizers) stack_bytes *= kStackFactor;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  const int made = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        (*static_cast<const std::function<void()>*>(p))();
        return nullptr;
      },
      const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  ASSERT_EQ(made, 0) << "no thread with a stack of " << stack_bytes << " bytes";
  pthread_join(thread, nullptr);
}

}  // namespace kvtest
