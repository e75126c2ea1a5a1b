// Working on a Linux device host over SSH: run shell commands (as superuser
// too, the account's password fed to sudo), download files, and upload files;
// an upload into the device daemon's folder is staged in the account's home
// folder, then moved into place and given to root.
//
// Every connection checks the host key against the known-hosts file, every
// path placed in a shell command is quoted, and every session, channel and
// SFTP client is closed on every path.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvendal/task/utils/hardware/settings.hpp"
#include "korvendal/task/utils/hardware/ssh_client.hpp"

namespace korvendal::hardware {

inline constexpr const char* LUMA_DAEMON_DIR = "/home/ubuntu/lumaDaemon";
inline constexpr const char* LUMA_STAGING_DIR = "/home/ubuntu";
inline constexpr const char* TIMESTAMP_FORMAT = "%Y%m%d%H%M%S";
inline constexpr const char* SUDO_PROMPT = "[sudo] password for ubuntu: ";
inline constexpr const char* NO_SUCH_FILE = "No such file or directory";

// The staging path of an upload into the daemon folder: the staging folder, a
// slash, the local time formatted with TIMESTAMP_FORMAT read as a decimal
// integer and written in lower-case hexadecimal, then the local base name of
// `src`; backslashes become slashes. settings.json at 2024-01-02 03:04:05 is
// staged as /home/ubuntu/126884177c45settings.json.
std::string staged_path(const std::string& staging_dir, const std::tm& local_time,
                        const std::string& src);

// Whether a command runs sudo: its first word is "sudo".
bool is_sudo_command(const std::string& cmd);

// The line that moves a staged file into place and makes root its owner and
// group; both paths are shell-quoted and each step runs only if the one before
// it worked.
std::string move_and_own_line(const std::string& tmp, const std::string& dst);

class SSHRemote {
 public:
  // Stores the values; makes no connection. The password defaults to the
  // option `lumaq_password`.
  explicit SSHRemote(std::string host, std::string username = "ubuntu",
                     std::string password = lumaq_password(), int port = 22);

  std::string host;
  std::string username;
  std::string password;
  int port;
  // Known-hosts file checked at every connection (option `known_hosts`).
  std::string known_hosts;
  // Remote folders (the device host's layout unless changed).
  std::string daemon_dir = LUMA_DAEMON_DIR;
  std::string staging_dir = LUMA_STAGING_DIR;
  // The connection of the most recent command; replaced by the next one.
  std::optional<SshSession> handle;

  // Seconds a sudo command may take (none: the option `lumaq_sudo_timeout`).
  std::optional<double> sudo_timeout;

  // Runs `cmd` on the host with a pseudo-terminal and returns (output, error)
  // as UTF-8 texts (UnicodeError otherwise). A non-empty `ttyin` is written
  // to the command's input as a line.
  //
  // A command whose first word is "sudo" runs after `sudo -S -p PROMPT -v`
  // with a prompt of its own that no one can guess: the password is written
  // only when that prompt appears (a password-less sudo rule never sees it),
  // the command's `ttyin` line only once sudo has let the command run, and
  // then its input ends; the whole command must end within the time-out
  // (TimeoutError naming the host otherwise). Neither that prompt nor its
  // mark reaches the output.
  //
  // The echo of the password and the prompt SUDO_PROMPT (each followed by
  // "\r\n") are removed from the output. The exit status is not looked at.
  std::pair<std::string, std::string> read(const std::string& cmd,
                                           const std::optional<std::string>& ttyin = std::nullopt);

  // As read(), also giving the exit status.
  CommandResult run(const std::string& cmd,
                    const std::optional<std::string>& ttyin = std::nullopt);

  // Uploads the local file `src` to the remote path `dst`. A destination
  // below the daemon folder (plain text prefix) is uploaded whole into the
  // staging folder, checked for size, then moved into place as root; a failed
  // move raises OSError with the command's text. Raises FileNotFoundError
  // "File not found: " + src before connecting when `src` does not exist, and
  // Error "Failed to connect to " + host when no SFTP client is obtained.
  void push(const std::string& src, const std::string& dst);

  // Downloads the remote file `src` to the local path `dst` (through a new
  // temporary file beside it that no link can redirect, renamed over it).
  // Raises FileNotFoundError "File not found: " + src when the host's
  // file-type utility says it does not exist (nothing is written locally
  // then). In push and pull, a path holding a NUL byte raises ValueError
  // before anything is done.
  void pull(const std::string& src, const std::string& dst);

 private:
  ConnectOptions connect_options() const;
  CommandResult run_sudo(const std::string& cmd, const std::optional<std::string>& ttyin);
};

// The maintenance run: for every host, restart the remote service and print
// its status. An error at one host ends the run (it is raised). Each host is
// reached as `like` says (account, password, port, known hosts; by default
// the device hosts' account at port 22).
void restart_remote_service(const std::vector<std::string>& hosts);
void restart_remote_service(const std::vector<std::string>& hosts, const SSHRemote& like);

}  // namespace korvendal::hardware
