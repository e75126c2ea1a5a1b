// Runs a piece of a test where a folder is read-only for everyone, root
// included: in a forked child that enters a user and mount namespace of its
// own and binds the folder read-only onto itself (writes there then fail
// with EROFS, as on a read-only installation). The child's text comes back
// to the caller.
//
//   auto text = test_support::with_read_only(dir, [&] { return try_to_write(dir); });
//   if (!text) GTEST_SKIP() << test_support::kNoReadOnlyMount;
//
// Nothing when the child cannot enter such namespaces (the child says so):
// the system allows none, or the child has more than one thread, as under
// ThreadSanitizer, whose runtime starts a thread of its own in every forked
// child. The function's text otherwise (an exception's text when it threw
// one).
// Call it from a test that runs no other threads' work meanwhile.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace test_support {

inline constexpr const char* kNoReadOnlyMount =
#ifdef __SANITIZE_THREAD__
    "a process with ThreadSanitizer's thread enters no user namespace, so no folder can be made read-only for root";
#else
    "this system allows no user and mount namespaces, so no folder can be made read-only for root";
#endif

std::optional<std::string> with_read_only(const std::filesystem::path& folder, const std::function<std::string()>& fn);

}  // namespace test_support
