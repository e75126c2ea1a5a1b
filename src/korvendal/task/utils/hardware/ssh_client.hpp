// A small SSH and SFTP client over libssh for the device-host utilities.
//
// Every libssh object (session, channel, SFTP session, remote file) is owned
// by one RAII object here and released on every path. Connections log in
// with a password only (no key files, no agent, no ssh_config processing) and
// check the server's host key against a known-hosts file unless told to
// accept any key.
//
// Errors: a connection, host-key or login failure raises base::ConnectionError
// with a message that names the host and what failed; a command or read
// time-out raises base::TimeoutError; SFTP failures raise base::OSError (or
// base::FileNotFoundError for a missing remote file).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvendal::hardware {

struct ConnectOptions {
  std::string host;
  int port = 22;
  std::string user;
  std::string password;
  // Known-hosts file against which the host key is checked; ignored when
  // accept_any_host_key is set.
  std::string known_hosts;
  bool accept_any_host_key = false;
  // Time-out of the connection and login in seconds (none: the library's
  // blocking default).
  std::optional<long> connect_timeout;
};

// What one remote command gave back. Both streams are raw bytes.
struct CommandResult {
  std::string out;
  std::string err;
  int exit_status = -1;  // -1 when the server sent none
};

struct ExecOptions {
  bool pty = false;
  // Written to the command's input right after it started, in order.
  std::string input;
  // Time-out of each wait for data, in milliseconds (none: wait for ever).
  std::optional<int> timeout_ms;
  // Read the error stream too (otherwise it is drained but not kept).
  bool read_err = true;
};

class SshSession;

// One open session channel running a command. Streams can be read once each.
class SshCommand {
 public:
  SshCommand(SshCommand&&) noexcept;
  SshCommand& operator=(SshCommand&&) noexcept;
  ~SshCommand();

  // Reads the output stream to its end.
  std::string read_out();
  // Reads the error stream to its end (call after read_out()).
  std::string read_err();
  // The command's exit status once its streams have ended (-1 if none came).
  int exit_status();

  // What one wait on a stream gave: data (possibly none when the wait timed
  // out), or the stream's end.
  struct Chunk {
    std::string data;
    bool end = false;
  };
  // Waits at most `timeout_ms` for data of one stream.
  Chunk read_some(bool is_stderr, int timeout_ms);
  // Writes to the command's input.
  void write(std::string_view data);
  // Tells the command that its input has ended.
  void close_input();

 private:
  friend class SshSession;
  struct Impl;
  explicit SshCommand(std::unique_ptr<Impl> impl);
  std::string read_stream(bool is_stderr);
  std::unique_ptr<Impl> impl_;
};

class SftpClient;

class SshSession {
 public:
  // Connects, checks the host key and logs in; raises ConnectionError on any
  // failure (the session is then released).
  static SshSession connect(const ConnectOptions& options);

  SshSession(SshSession&&) noexcept;
  SshSession& operator=(SshSession&&) noexcept;
  ~SshSession();

  const ConnectOptions& options() const;

  // Starts a command on a new channel and writes `input` to it.
  SshCommand start(const std::string& command, const ExecOptions& exec);
  // Starts a command, reads both streams to their end and the exit status.
  CommandResult run(const std::string& command, const ExecOptions& exec);

  // Opens an SFTP session over this connection; nullptr when the server
  // offers none (no SFTP subsystem, refused).
  std::unique_ptr<SftpClient> open_sftp();

 private:
  struct Impl;
  explicit SshSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend class SftpClient;
};

// Progress of a transfer: bytes done so far, total bytes.
using Progress = std::function<void(std::uint64_t, std::uint64_t)>;

class SftpClient {
 public:
  ~SftpClient();
  SftpClient(const SftpClient&) = delete;
  SftpClient& operator=(const SftpClient&) = delete;

  // Uploads a local file. With `check_size` the remote size is compared with
  // the local one afterwards (OSError on a mismatch).
  void put(const std::string& local, const std::string& remote, const Progress& progress = {},
           bool check_size = true);
  // Downloads a remote file. The data goes to a new temporary file beside
  // `local` (created with O_CREAT|O_EXCL|O_NOFOLLOW, so nothing placed under
  // its name is written through) that replaces `local` only when the whole
  // file has arrived. A path holding a NUL byte raises ValueError (also in
  // put, size and remove).
  void get(const std::string& remote, const std::string& local);
  // Size of a remote file (OSError/FileNotFoundError when it cannot be read).
  std::uint64_t size(const std::string& remote);
  // Removes a remote file; returns whether it worked.
  bool remove(const std::string& remote) noexcept;

 private:
  friend class SshSession;
  struct Impl;
  explicit SftpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A text quoted for a POSIX shell: always in single quotes, each single quote
// written as '\''. No character in it can change the command.
std::string shell_quote(const std::string& text);

}  // namespace korvendal::hardware
