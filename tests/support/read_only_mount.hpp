// Runs a piece of a test where a folder is read-only for everyone, root
// included: in a forked child that enters a user and mount namespace of its
// own and binds the folder read-only onto itself (writes there then fail
// with EROFS, as on a read-only installation). The child's text comes back
// to the caller.
//
//   auto text = test_support::with_read_only(dir, [&] { return try_to_write(dir); });
//   if (!text) GTEST_SKIP() << test_support::kNoReadOnlyMount;
//
// Nothing when the system allows no such namespaces (the child says so);
// the function's text otherwise (an exception's text when it threw one).
// Call it from a test that runs no other threads' work meanwhile.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace test_support {

inline constexpr const char* kNoReadOnlyMount =
    "this system allows no user and mount namespaces, so no folder can be made read-only for root";

std::optional<std::string> with_read_only(const std::filesystem::path& folder, const std::function<std::string()>& fn);

}  // namespace test_support
