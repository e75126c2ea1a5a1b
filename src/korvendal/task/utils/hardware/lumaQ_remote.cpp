#include "korvendal/task/utils/hardware/lumaQ_remote.hpp"

#include <filesystem>
#include <vector>

#include "base/errors.hpp"
#include "base/output.hpp"

namespace korvendal::hardware {

namespace {

void remove_all(std::string& text, const std::string& what) {
  if (what.empty()) return;
  std::size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) text.erase(pos, what.size());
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

CommandResult SSHRemote::run(const std::string& cmd, const std::optional<std::string>& ttyin) {
  handle.reset();
  handle.emplace(SshSession::connect(connect_options()));
  ExecOptions exec;
  exec.pty = true;
  if (cmd.starts_with("sudo")) exec.input += password + "\n";
  if (ttyin && !ttyin->empty()) exec.input += *ttyin + "\n";
  CommandResult r = handle->run(cmd, exec);
  r.out = decode_utf8(r.out);
  r.err = decode_utf8(r.err);
  remove_all(r.out, password + "\r\n");
  remove_all(r.out, std::string(SUDO_PROMPT) + "\r\n");
  return r;
}

std::pair<std::string, std::string> SSHRemote::read(const std::string& cmd,
                                                    const std::optional<std::string>& ttyin) {
  CommandResult r = run(cmd, ttyin);
  return {std::move(r.out), std::move(r.err)};
}

void SSHRemote::push(const std::string& src, const std::string& dst) {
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
    std::string text = strip(r.out + r.err);
    throw base::OSError("Moving the uploaded file into " + dst + " failed (exit status " +
                        std::to_string(r.exit_status) + ")" + (text.empty() ? "" : ": " + text));
  }
}

void SSHRemote::pull(const std::string& src, const std::string& dst) {
  SshSession transport = SshSession::connect(connect_options());
  std::unique_ptr<SftpClient> sftp = transport.open_sftp();
  if (!sftp) throw base::Error("Failed to connect to " + host);
  auto [out, err] = read("file -- " + shell_quote(src));
  if ((out + err).find(NO_SUCH_FILE) != std::string::npos) {
    throw base::FileNotFoundError("File not found: " + src);
  }
  sftp->get(src, dst);
}

void restart_remote_service(const std::vector<std::string>& hosts) {
  for (const std::string& ip : hosts) {
    SSHRemote remote(ip);
    remote.read("sudo systemctl restart zuzudevoruv.service");
    auto [out, err] = remote.read("sudo systemctl status zuzudevoruv.service --no-pager");
    base::print(out);
  }
}

}  // namespace korvendal::hardware
