// Making sure the measurement system's remote server runs on a Windows
// measurement host: over SSH, PowerShell is asked whether a razud.exe process
// with "remote.json" on its command line runs; if none does, `razud remote
// remote.json` is started hidden in the background in the measurement
// system's folder, its output and error output going to two log files.
#pragma once

#include <string>

#include "korvendal/task/utils/hardware/settings.hpp"

namespace korvendal::hardware {

inline constexpr const char* WIN_WORKDIR = "C:\\vazurav\\vazurav";
inline constexpr const char* POWERSHELL_PREFIX = "powershell -NoProfile -Command ";
inline constexpr const char* RUNNING_WORD = "RUNNING";
inline constexpr long WIN_CONNECT_TIMEOUT_S = 10;
inline constexpr int WIN_COMMAND_TIMEOUT_MS = 15000;

struct WinRemoteOptions {
  std::string user = win_user();
  std::string password = win_password();
  int port = 22;
  std::string known_hosts = known_hosts_file();
};

// The check script (three lines, no final line feed).
std::string check_script();
// The start script; LOGDIR and WORKDIR stand in it in their Windows form.
std::string start_script(const std::string& workdir = WIN_WORKDIR);

// 在远程 Windows 主机上后台运行
//     razud remote remote.json
// 如果已在运行则跳过。
//
// 返回:
//     True  - 服务已在运行或成功启动
//     False - 启动命令执行失败
//
// Prints exactly one line: "[host] razud remote 已在运行，跳过启动。",
// "[host] razud remote 已在后台启动。" or "[host] 发生错误: " + the error's text.
// The host key must be in the known-hosts file; an unknown or changed key is
// an error like any other (line printed, false returned).
bool start_mulp_remote_server(const std::string& host, const WinRemoteOptions& options = {});

}  // namespace korvendal::hardware
