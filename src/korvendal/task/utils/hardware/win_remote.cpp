/*
 * Checks whether the razud remote server runs on a Windows host and starts it if not, all over one
 * SSH session. The check script runs first through the PowerShell prefix. Only when its stripped
 * output is not the running word and its error stream is empty does the start script run, on a
 * second channel of the same session. Every std::exception, from the connection, a time-out,
 * decoding or a script's error text, ends as one printed line and a false result.
 */
#include "korvendal/task/utils/hardware/win_remote.hpp"

#include <exception>

#include "base/errors.hpp"
#include "base/output.hpp"
#include "base/pystr.hpp"
#include "base/utf8.hpp"
#include "korvendal/task/utils/hardware/ssh_client.hpp"

namespace korvendal::hardware {

namespace {

// A stream's bytes decoded as UTF-8 and stripped (UnicodeError otherwise).
std::string text_of(const std::string& bytes) {
  // Raises on bytes that are not valid UTF-8 instead of returning them, so such a stream is
  // reported through the catch in start_mulp_remote_server.
  base::utf8::check(bytes);
  return std::string(base::pystr::strip(bytes));
}

}  // namespace

std::string check_script() {
  return "$p = Get-CimInstance Win32_Process -Filter \"Name='razud.exe'\" |\n"
         "    Where-Object { $_.CommandLine -match 'remote\\.json' }\n"
         "if ($p) { Write-Output 'RUNNING' }";
}

// PowerShell refuses -NoNewWindow together with -WindowStyle, so the start
// asks only for the hidden window.
std::string start_script(const std::string& workdir) {
  const std::string logdir = workdir + "\\logs";
  return "if (-not (Test-Path '" + logdir + "')) { New-Item -ItemType Directory -Path '" + logdir +
         "' | Out-Null }\n"
         "Start-Process -FilePath 'razud' `\n"
         "            -ArgumentList 'remote','remote.json' `\n"
         "            -WorkingDirectory '" +
         workdir +
         "' `\n"
         "            -WindowStyle Hidden `\n"
         "            -RedirectStandardOutput '" +
         logdir +
         "/out.log' `\n"
         "            -RedirectStandardError  '" +
         logdir + "/err.log'";
}

bool start_mulp_remote_server(const std::string& host, const WinRemoteOptions& options) {
  const std::string check_ps = check_script();
  // Called with no argument, so the default folder WIN_WORKDIR is written into the script.
  const std::string start_ps = start_script();
  try {
    ConnectOptions c;
    c.host = host;
    c.port = options.port;
    c.user = options.user;
    c.password = options.password;
    c.known_hosts = options.known_hosts;
    c.connect_timeout = WIN_CONNECT_TIMEOUT_S;
    SshSession session = SshSession::connect(c);

    ExecOptions exec;
    exec.timeout_ms = WIN_COMMAND_TIMEOUT_MS;
    SshCommand check = session.start(POWERSHELL_PREFIX + check_ps, exec);
    // The output stream is read before the error stream, as SshCommand expects. Anything other
    // than exactly the running word after stripping means no matching process was found.
    if (text_of(check.read_out()) == RUNNING_WORD) {
      base::print("[" + host + "] razud remote 已在运行，跳过启动。");
      return true;
    }
    std::string check_err = text_of(check.read_err());
    if (!check_err.empty()) throw base::Error("检测进程时出错: " + check_err);

    SshCommand start = session.start(POWERSHELL_PREFIX + start_ps, exec);
    // Only the start's error stream is read. Any text left on it after stripping counts as
    // failure, even if the process did start.
    std::string start_err = text_of(start.read_err());
    if (!start_err.empty()) throw base::Error("启动失败: " + start_err);
    base::print("[" + host + "] razud remote 已在后台启动。");
    return true;
  } catch (const std::exception& e) {
    base::print("[" + host + "] 发生错误: " + e.what());
    return false;
  }
}

}  // namespace korvendal::hardware
