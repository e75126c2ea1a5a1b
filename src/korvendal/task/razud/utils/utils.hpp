// Reading and writing one parameter of the measurement system's
// configuration tree through the client's server proxy `s`, with a failure
// turned into an ERROR line of the logger "korvendal.task.razud.utils" and a
// plain result. Neither function logs in first.
#pragma once

#include <string>

#include "base/value.hpp"

namespace korvendal::razud_utils {

inline constexpr const char* LOGGER_NAME = "korvendal.task.razud.utils";

// 更新参数
//
// key: 参数键
// value: 参数值
// 返回: 更新是否成功
//
// True when the proxy's update returned (whatever it returned); false after
// logging "Failed to update param '{key}' with value {value}: {e}".
bool update_param(const std::string& key, const base::Value& value);

// 查询参数
//
// key: 参数键
// 返回: 参数值，查询失败时返回None
//
// The stored value unchanged (none included); none after logging
// "Failed to query param '{key}': {e}".
base::Value query_param(const std::string& key);

}  // namespace korvendal::razud_utils
