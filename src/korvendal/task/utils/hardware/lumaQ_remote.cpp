#include "korvendal/task/utils/hardware/lumaQ_remote.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <vector>

#include "base/errors.hpp"
#include "base/output.hpp"
#include "base/pystr.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace korvendal::hardware {

namespace {

void remove_all(std::string& text, const std::string& what) {
  if (what.empty()) return;
  std::size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) text.erase(pos, what.size());
}

// Sixteen hex digits that no one can guess.
std::string random_token() {
  std::random_device rd;
  static constexpr char digits[] = "0123456789abcdef";
  std::string t;
  for (int i = 0; i < 4; ++i) {
    std::uint32_t v = rd();
    for (int k = 0; k < 4; ++k, v >>= 4) t.push_back(digits[v & 15]);
  }
  return t;
}

// A path with a NUL byte would be cut short on its way and name another file.
void refuse_nul(const std::string& path, const char* which) {
  if (path.find('\0') != std::string::npos) {
    throw base::ValueError("embedded null byte in the " + std::string(which) + " path " +
                           base::repr_text(path));
  }
}

void replace_all(std::string& text, const std::string& what, const std::string& with) {
  std::size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) {
    text.replace(pos, what.size(), with);
    pos += with.size();
  }
}

std::string local_basename(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string staged_path(const std::string& staging_dir, const std::tm& local_time,
                        const std::string& src) {
  char digits[32];
  std::size_t n = std::strftime(digits, sizeof digits, TIMESTAMP_FORMAT, &local_time);
  unsigned long long stamp = std::stoull(std::string(digits, n));
  char hex[32];
  std::snprintf(hex, sizeof hex, "%llx", stamp);
  std::string path = staging_dir + "/" + hex + local_basename(src);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

std::string move_and_own_line(const std::string& tmp, const std::string& dst) {
  const std::string d = shell_quote(dst);
  return "sudo mv " + shell_quote(tmp) + " " + d + " && sudo chown root " + d +
         " && sudo chgrp root " + d;
}

SSHRemote::SSHRemote(std::string host_, std::string username_, std::string password_, int port_)
    : host(std::move(host_)),
      username(std::move(username_)),
      password(std::move(password_)),
      port(port_),
      known_hosts(known_hosts_file()) {}

ConnectOptions SSHRemote::connect_options() const {
  ConnectOptions o;
  o.host = host;
  o.port = port;
  o.user = username;
  o.password = password;
  o.known_hosts = known_hosts;
  return o;
}

bool is_sudo_command(const std::string& cmd) {
  return cmd.starts_with("sudo") && (cmd.size() == 4 || cmd[4] == ' ' || cmd[4] == '\t');
}

// Sudo first checks the account with a prompt of its own (-S: the password
// from the input, -p: that prompt); the command then reads its input from
// `ttyin` (one line) or from nothing, never from the terminal, so it always
// sees the end of its input.
std::string sudo_line(const std::string& cmd, const std::string& prompt,
                      const std::optional<std::string>& ttyin) {
  std::string line = "sudo -S -p " + shell_quote(prompt) + " -v && ";
  if (ttyin && !ttyin->empty()) {
    line += "printf '%s\\n' " + shell_quote(*ttyin) + " | eval " + shell_quote(cmd);
  } else {
    line += "eval " + shell_quote(cmd) + " </dev/null";
  }
  return line;
}

CommandResult SSHRemote::run(const std::string& cmd, const std::optional<std::string>& ttyin) {
  handle.reset();
  handle.emplace(SshSession::connect(connect_options()));
  ExecOptions exec;
  exec.pty = true;
  CommandResult r;
  if (is_sudo_command(cmd)) {
    r = run_sudo(cmd, ttyin);
  } else {
    if (ttyin && !ttyin->empty()) exec.input += *ttyin + "\n";
    r = handle->run(cmd, exec);
  }
  base::utf8::check(r.out);
  base::utf8::check(r.err);
  remove_all(r.out, password + "\r\n");
  remove_all(r.out, std::string(SUDO_PROMPT) + "\r\n");
  return r;
}

// The password goes only where sudo's own prompt (one that no one can guess)
// appears: a password-less sudo rule shows none, so the password never
// reaches the command.
CommandResult SSHRemote::run_sudo(const std::string& cmd, const std::optional<std::string>& ttyin) {
  using Clock = std::chrono::steady_clock;
  const std::string prompt = "[korvendal sudo " + random_token() + "] ";
  const double limit = sudo_timeout ? *sudo_timeout : lumaq_sudo_timeout();
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(std::max(limit, 0.0)));
  ExecOptions exec;
  exec.pty = true;
  SshCommand command = handle->start(sudo_line(cmd, prompt, ttyin), exec);

  std::string out;
  std::size_t scanned = 0;  // where the search for the prompt goes on
  bool password_sent = false;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      throw base::TimeoutError("The sudo command " + base::repr_text(cmd) + " on " + host +
                               " did not end within " + base::repr_real(limit) + " s");
    }
    SshCommand::Chunk chunk =
        command.read_some(false, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (chunk.end) break;
    out += chunk.data;
    std::size_t at;
    while ((at = out.find(prompt, scanned)) != std::string::npos) {
      scanned = at + prompt.size();
      if (!password_sent) {
        command.write(password + "\n");
        password_sent = true;
      } else {
        // Asked again: the password was refused. Sudo gets no second try.
        command.write("\x04");
        command.close_input();
      }
    }
    if (out.size() > scanned + prompt.size()) scanned = out.size() - prompt.size();
  }
  command.close_input();
  CommandResult r;
  r.err = command.read_err();
  r.exit_status = command.exit_status();
  // The prompt is not the command's output (sudo ends its line after
  // reading the password).
  remove_all(out, prompt + "\r\n");
  remove_all(out, prompt);
  // A command that sudo runs on a terminal of its own reaches ours through
  // two of them, each turning "\n" into "\r\n": one line end, as for any
  // other command.
  replace_all(out, "\r\r\n", "\r\n");
  r.out = std::move(out);
  return r;
}

std::pair<std::string, std::string> SSHRemote::read(const std::string& cmd,
                                                    const std::optional<std::string>& ttyin) {
  CommandResult r = run(cmd, ttyin);
  return {std::move(r.out), std::move(r.err)};
}

void SSHRemote::push(const std::string& src, const std::string& dst) {
  refuse_nul(src, "local");
  refuse_nul(dst, "remote");
  std::error_code ec;
  if (!std::filesystem::exists(src, ec)) throw base::FileNotFoundError("File not found: " + src);
  SshSession transport = SshSession::connect(connect_options());
  std::unique_ptr<SftpClient> sftp = transport.open_sftp();
  if (!sftp) throw base::Error("Failed to connect to " + host);
  if (!dst.starts_with(daemon_dir)) {
    sftp->put(src, dst);
    return;
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::string tmpf = staged_path(staging_dir, local, src);
  sftp->put(src, tmpf);
  CommandResult r = run(move_and_own_line(tmpf, dst));
  if (r.exit_status != 0) {
    sftp->remove(tmpf);
    const std::string text(base::pystr::strip(r.out + r.err));
    throw base::OSError("Moving the uploaded file into " + dst + " failed (exit status " +
                        std::to_string(r.exit_status) + ")" + (text.empty() ? "" : ": " + text));
  }
}

void SSHRemote::pull(const std::string& src, const std::string& dst) {
  refuse_nul(src, "remote");
  refuse_nul(dst, "local");
  SshSession transport = SshSession::connect(connect_options());
  std::unique_ptr<SftpClient> sftp = transport.open_sftp();
  if (!sftp) throw base::Error("Failed to connect to " + host);
  auto [out, err] = read("file -- " + shell_quote(src));
  if ((out + err).find(NO_SUCH_FILE) != std::string::npos) {
    throw base::FileNotFoundError("File not found: " + src);
  }
  sftp->get(src, dst);
}

void restart_remote_service(const std::vector<std::string>& hosts) { restart_remote_service(hosts, SSHRemote("")); }

void restart_remote_service(const std::vector<std::string>& hosts, const SSHRemote& like) {
  for (const std::string& ip : hosts) {
    SSHRemote remote(ip, like.username, like.password, like.port);
    remote.known_hosts = like.known_hosts;
    remote.daemon_dir = like.daemon_dir;
    remote.staging_dir = like.staging_dir;
    remote.sudo_timeout = like.sudo_timeout;
    remote.read("sudo systemctl restart zuzudevoruv.service");
    auto [out, err] = remote.read("sudo systemctl status zuzudevoruv.service --no-pager");
    base::print(out);
  }
}

}  // namespace korvendal::hardware
