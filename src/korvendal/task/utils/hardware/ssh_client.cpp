/*
 * Wraps libssh in three classes. SshSession::connect builds a password-authenticated session after
 * checking the host key; start opens a channel on that session and runs one command, whose output
 * and error are read as streams; open_sftp gives an SFTP client for put, get, size and remove.
 * Each owned libssh handle sits in a unique_ptr with a deleter, so it is released when an
 * exception leaves early. A command keeps a raw pointer to its session's handle, and an SFTP
 * client is created on that session, so the SshSession must outlive both. Failures become base
 * exceptions that name the host.
 */
#include "korvendal/task/utils/hardware/ssh_client.hpp"

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace korvendal::hardware {

namespace {

// ssh_init must run before any session is made; call_once makes it run once per process, even when
// threads connect at the same time.
void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

// Disconnects only a session that is connected, then frees it, so a session that fails partway
// through connect is released too.
struct SessionDeleter {
  void operator()(ssh_session s) const {
    if (ssh_is_connected(s)) ssh_disconnect(s);
    ssh_free(s);
  }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionDeleter>;

// Closes an open channel before freeing it.
struct ChannelDeleter {
  void operator()(ssh_channel c) const {
    if (ssh_channel_is_open(c)) ssh_channel_close(c);
    ssh_channel_free(c);
  }
};
using ChannelPtr = std::unique_ptr<ssh_channel_struct, ChannelDeleter>;

struct SftpDeleter {
  void operator()(sftp_session s) const { sftp_free(s); }
};
using SftpPtr = std::unique_ptr<sftp_session_struct, SftpDeleter>;

// put resets this pointer before reading the remote size, so the file is closed by then.
struct FileDeleter {
  void operator()(sftp_file f) const { sftp_close(f); }
};
using RemoteFilePtr = std::unique_ptr<sftp_file_struct, FileDeleter>;

struct AttrDeleter {
  void operator()(sftp_attributes a) const { sftp_attributes_free(a); }
};
using AttrPtr = std::unique_ptr<sftp_attributes_struct, AttrDeleter>;

std::string endpoint(const ConnectOptions& o) { return o.host + ":" + std::to_string(o.port); }

std::string session_error(ssh_session s) { return ssh_get_error(s); }

// Any option that libssh refuses aborts the setup and reports the session's error text.
void set_option(ssh_session s, ssh_options_e what, const void* value, const ConnectOptions& o) {
  if (ssh_options_set(s, what, value) != SSH_OK) {
    throw base::ConnectionError("Cannot set up the SSH connection to " + endpoint(o) + ": " +
                                session_error(s));
  }
}

// With accept_any_host_key the check is skipped; otherwise only SSH_KNOWN_HOSTS_OK lets the
// connection go on. A changed key and an unknown host are both refused, each with its own message.
void check_host_key(ssh_session s, const ConnectOptions& o) {
  if (o.accept_any_host_key) return;
  switch (ssh_session_is_known_server(s)) {
    case SSH_KNOWN_HOSTS_OK:
      return;
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
      throw base::ConnectionError("Host key of " + endpoint(o) +
                                  " does not match the key in the known-hosts file " +
                                  o.known_hosts + "; the connection is refused");
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
      throw base::ConnectionError("Host key of " + endpoint(o) +
                                  " is not in the known-hosts file " + o.known_hosts +
                                  "; the connection is refused");
    case SSH_KNOWN_HOSTS_ERROR:
    default:
      throw base::ConnectionError("Cannot check the host key of " + endpoint(o) + ": " +
                                  session_error(s));
  }
}

const char* stream_name(bool is_stderr) { return is_stderr ? "error" : "output"; }

}  // namespace

// ---------------------------------------------------------------- session

struct SshSession::Impl {
  ConnectOptions options;
  SessionPtr session;
};

SshSession::SshSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SshSession::SshSession(SshSession&&) noexcept = default;
SshSession& SshSession::operator=(SshSession&&) noexcept = default;
SshSession::~SshSession() = default;

const ConnectOptions& SshSession::options() const { return impl_->options; }

// The order matters: options first, then ssh_connect, then the host-key check, and only then
// password authentication, so the password is never sent to a host whose key was not accepted.
SshSession SshSession::connect(const ConnectOptions& o) {
  init_library();
  SessionPtr s(ssh_new());
  if (!s) throw base::ConnectionError("Cannot create an SSH session for " + endpoint(o));
  // Turning off SSH_OPTIONS_PROCESS_CONFIG keeps ssh configuration files from overriding the host,
  // port, user and known-hosts file set here.
  bool no = false;
  // libssh reads the port through a pointer to int, so a local copy is passed.
  int port = o.port;
  set_option(s.get(), SSH_OPTIONS_PROCESS_CONFIG, &no, o);
  set_option(s.get(), SSH_OPTIONS_HOST, o.host.c_str(), o);
  set_option(s.get(), SSH_OPTIONS_PORT, &port, o);
  set_option(s.get(), SSH_OPTIONS_USER, o.user.c_str(), o);
  if (!o.accept_any_host_key) {
    set_option(s.get(), SSH_OPTIONS_KNOWNHOSTS, o.known_hosts.c_str(), o);
  }
  if (o.connect_timeout) {
    // The option is passed to libssh as a long.
    long t = *o.connect_timeout;
    set_option(s.get(), SSH_OPTIONS_TIMEOUT, &t, o);
  }
  if (ssh_connect(s.get()) != SSH_OK) {
    throw base::ConnectionError("Failed to connect to " + endpoint(o) + ": " +
                                session_error(s.get()));
  }
  check_host_key(s.get(), o);
  if (ssh_userauth_password(s.get(), nullptr, o.password.c_str()) != SSH_AUTH_SUCCESS) {
    throw base::ConnectionError("Authentication failed for " + o.user + "@" + endpoint(o));
  }
  // The handle moves into Impl only after every check has passed; on any throw above, SessionPtr
  // disconnects and frees it.
  auto impl = std::make_unique<Impl>();
  impl->options = o;
  impl->session = std::move(s);
  return SshSession(std::move(impl));
}

// ---------------------------------------------------------------- command

struct SshCommand::Impl {
  // Used here only to build error messages.
  ssh_session session = nullptr;  // owned by the SshSession
  ChannelPtr channel;
  std::optional<int> timeout_ms;
  std::string host;
  // Makes close_input idempotent, so exit_status and explicit calls can both close the input.
  bool input_closed = false;
};

SshCommand::SshCommand(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SshCommand::SshCommand(SshCommand&&) noexcept = default;
SshCommand& SshCommand::operator=(SshCommand&&) noexcept = default;
SshCommand::~SshCommand() = default;

// Reads one stream to its end in chunks of at most 16384 bytes. With a time-out each wait is
// bounded, and a wait that returns nothing while the stream is still open throws TimeoutError.
std::string SshCommand::read_stream(bool is_stderr) {
  std::string data;
  std::array<char, 16384> buf;
  ssh_channel c = impl_->channel.get();
  for (;;) {
    int n = impl_->timeout_ms
                ? ssh_channel_read_timeout(c, buf.data(), buf.size(), is_stderr, *impl_->timeout_ms)
                : ssh_channel_read(c, buf.data(), buf.size(), is_stderr);
    if (n == SSH_ERROR) {
      throw base::ConnectionError("Reading the command's " + std::string(stream_name(is_stderr)) +
                                  " from " + impl_->host + " failed: " +
                                  session_error(impl_->session));
    }
    if (n > 0) {
      data.append(buf.data(), static_cast<std::size_t>(n));
      continue;
    }
    // ssh_channel_is_eof() stays false while the other stream holds data;
    // poll tells the end of this stream apart from a time-out.
    if (n == SSH_EOF || ssh_channel_poll(c, is_stderr) == SSH_EOF || !ssh_channel_is_open(c)) {
      break;
    }
    // Without a time-out, an empty read while the stream is still open just loops again.
    if (impl_->timeout_ms) {
      throw base::TimeoutError("Timed out after " + std::to_string(*impl_->timeout_ms) +
                               " ms waiting for the command's " + stream_name(is_stderr) +
                               " from " + impl_->host);
    }
  }
  return data;
}

// Returns at most one buffer, waiting up to timeout_ms. An empty chunk with end false means the
// wait ran out, which lets a caller check its own deadline between calls.
SshCommand::Chunk SshCommand::read_some(bool is_stderr, int timeout_ms) {
  std::array<char, 16384> buf;
  ssh_channel c = impl_->channel.get();
  const int n = ssh_channel_read_timeout(c, buf.data(), buf.size(), is_stderr, timeout_ms);
  if (n == SSH_ERROR) {
    throw base::ConnectionError("Reading the command's " + std::string(stream_name(is_stderr)) +
                                " from " + impl_->host + " failed: " +
                                session_error(impl_->session));
  }
  Chunk chunk;
  if (n > 0) {
    chunk.data.assign(buf.data(), static_cast<std::size_t>(n));
  } else {
    chunk.end = n == SSH_EOF || ssh_channel_poll(c, is_stderr) == SSH_EOF || !ssh_channel_is_open(c);
  }
  return chunk;
}

// ssh_channel_write may accept only part of the data, so the loop keeps writing the rest until
// none is left.
void SshCommand::write(std::string_view data) {
  ssh_channel c = impl_->channel.get();
  while (!data.empty()) {
    const int n = ssh_channel_write(c, data.data(), static_cast<std::uint32_t>(data.size()));
    if (n == SSH_ERROR) {
      throw base::ConnectionError("Writing to the command on " + impl_->host +
                                  " failed: " + session_error(impl_->session));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The EOF is sent at most once and never on a closed channel; after it, the command sees the end
// of its input.
void SshCommand::close_input() {
  ssh_channel c = impl_->channel.get();
  if (!impl_->input_closed && ssh_channel_is_open(c)) ssh_channel_send_eof(c);
  impl_->input_closed = true;
}

std::string SshCommand::read_out() { return read_stream(false); }
std::string SshCommand::read_err() { return read_stream(true); }

// Sending EOF first lets a command that reads its input finish before its status is asked for.
int SshCommand::exit_status() {
  close_input();
  return ssh_channel_get_exit_status(impl_->channel.get());
}

// Opens a channel, requests a terminal when exec.pty is set, starts the command and writes all of
// exec.input before returning; the caller reads the streams afterwards.
SshCommand SshSession::start(const std::string& command, const ExecOptions& exec) {
  ssh_session s = impl_->session.get();
  const std::string where = endpoint(impl_->options);
  // The millisecond time-out is rounded up to whole seconds: 1500 ms becomes 2 s and 1000 ms stays
  // 1 s. The option is set on the session, so later channels keep it.
  long t = exec.timeout_ms ? (*exec.timeout_ms + 999) / 1000 : 0;
  if (exec.timeout_ms) ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &t);
  ChannelPtr c(ssh_channel_new(s));
  if (!c || ssh_channel_open_session(c.get()) != SSH_OK) {
    throw base::ConnectionError("Cannot open a channel to " + where + ": " + session_error(s));
  }
  if (exec.pty && ssh_channel_request_pty(c.get()) != SSH_OK) {
    throw base::ConnectionError("Cannot get a terminal on " + where + ": " + session_error(s));
  }
  if (ssh_channel_request_exec(c.get(), command.c_str()) != SSH_OK) {
    throw base::ConnectionError("Cannot start a command on " + where + ": " + session_error(s));
  }
  std::size_t sent = 0;
  while (sent < exec.input.size()) {
    int n = ssh_channel_write(c.get(), exec.input.data() + sent,
                              static_cast<std::uint32_t>(exec.input.size() - sent));
    if (n == SSH_ERROR) {
      throw base::ConnectionError("Writing to the command on " + where +
                                  " failed: " + session_error(s));
    }
    sent += static_cast<std::size_t>(n);
  }
  auto impl = std::make_unique<SshCommand::Impl>();
  impl->session = s;
  impl->channel = std::move(c);
  impl->timeout_ms = exec.timeout_ms;
  impl->host = where;
  return SshCommand(std::move(impl));
}

// Output is read fully before error. The error stream is read even when exec.read_err is false,
// but it is kept only when exec.read_err is set.
CommandResult SshSession::run(const std::string& command, const ExecOptions& exec) {
  SshCommand cmd = start(command, exec);
  CommandResult r;
  r.out = cmd.read_out();
  std::string err = cmd.read_err();
  if (exec.read_err) r.err = std::move(err);
  r.exit_status = cmd.exit_status();
  return r;
}

// ---------------------------------------------------------------- sftp

struct SftpClient::Impl {
  SftpPtr sftp;
  std::string host;
};

SftpClient::SftpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SftpClient::~SftpClient() = default;

// Returns null instead of throwing when the SFTP subsystem cannot be created or started, so
// callers must check the result.
std::unique_ptr<SftpClient> SshSession::open_sftp() {
  SftpPtr sftp(sftp_new(impl_->session.get()));
  if (!sftp || sftp_init(sftp.get()) != SSH_OK) return nullptr;
  auto impl = std::make_unique<SftpClient::Impl>();
  impl->sftp = std::move(sftp);
  impl->host = impl_->options.host;
  return std::unique_ptr<SftpClient>(new SftpClient(std::move(impl)));
}

namespace {

// A path with a NUL byte would be cut short where it reaches the C library
// and name another file.
void check_path(const std::string& path, const char* which) {
  if (path.find('\0') != std::string::npos) {
    throw base::ValueError("embedded null byte in the " + std::string(which) + " path " +
                           base::repr_text(path));
  }
}

// Maps the SFTP status to an exception: a missing file or path gives FileNotFoundError, permission
// denied gives PermissionError, and anything else gives OSError; a code of 0 is reported as a lost
// connection.
[[noreturn]] void raise_sftp(sftp_session sftp, const std::string& what, const std::string& path) {
  int code = sftp_get_error(sftp);
  if (code == SSH_FX_NO_SUCH_FILE || code == SSH_FX_NO_SUCH_PATH) {
    throw base::FileNotFoundError(what + " " + path + ": no such file");
  }
  if (code == SSH_FX_PERMISSION_DENIED) {
    throw base::PermissionError(what + " " + path + ": permission denied");
  }
  std::string detail = code ? "SFTP error " + std::to_string(code) : "connection lost";
  throw base::OSError(what + " " + path + " failed: " + detail);
}

}  // namespace

// Copies the local file in blocks of 32768 bytes, creating or truncating the remote file with mode
// 0644. progress receives the bytes sent so far and the local size taken before the upload.
void SftpClient::put(const std::string& local, const std::string& remote, const Progress& progress,
                     bool check_size) {
  check_path(local, "local");
  check_path(remote, "remote");
  sftp_session s = impl_->sftp.get();
  std::ifstream in(local, std::ios::binary);
  if (!in) throw base::OSError("Cannot read the local file " + local);
  std::error_code ec;
  const std::uint64_t total = std::filesystem::file_size(local, ec);
  if (ec) throw base::OSError("Cannot read the local file " + local + ": " + ec.message());
  RemoteFilePtr f(sftp_open(s, remote.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (!f) raise_sftp(s, "Upload to", remote);
  std::array<char, 32768> buf;
  std::uint64_t done = 0;
  while (in) {
    in.read(buf.data(), buf.size());
    std::streamsize n = in.gcount();
    if (n <= 0) break;
    std::size_t off = 0;
    while (off < static_cast<std::size_t>(n)) {
      ssize_t w = sftp_write(f.get(), buf.data() + off, static_cast<std::size_t>(n) - off);
      if (w < 0) raise_sftp(s, "Upload to", remote);
      off += static_cast<std::size_t>(w);
    }
    done += static_cast<std::uint64_t>(n);
    if (progress) progress(done, total);
  }
  if (in.bad()) throw base::OSError("Reading the local file " + local + " failed");
  // The remote file is closed before its size is read, so check_size compares the server's size
  // with the bytes sent: sending 70000 bytes and reading back 65536 throws OSError.
  f.reset();
  if (check_size) {
    std::uint64_t got = size(remote);
    if (got != done) {
      throw base::OSError("size mismatch in upload to " + remote + ": " + std::to_string(got) +
                          " != " + std::to_string(done));
    }
  }
}

std::uint64_t SftpClient::size(const std::string& remote) {
  check_path(remote, "remote");
  sftp_session s = impl_->sftp.get();
  AttrPtr a(sftp_stat(s, remote.c_str()));
  if (!a) raise_sftp(s, "Reading", remote);
  return a->size;
}

// Never throws: a path containing NUL or a failed unlink returns false.
bool SftpClient::remove(const std::string& remote) noexcept {
  if (remote.find('\0') != std::string::npos) return false;
  return sftp_unlink(impl_->sftp.get(), remote.c_str()) == SSH_OK;
}

// The remote file is opened first, so a missing remote file throws before anything is created
// locally.
void SftpClient::get(const std::string& remote, const std::string& local) {
  check_path(remote, "remote");
  check_path(local, "local");
  sftp_session s = impl_->sftp.get();
  RemoteFilePtr f(sftp_open(s, remote.c_str(), O_RDONLY, 0));
  if (!f) raise_sftp(s, "Download of", remote);
  // A new file beside the target (never one that someone placed there, nor a
  // link), renamed over the target once the whole file has arrived.
  const std::size_t slash = local.find_last_of('/');
  // Splits the target path: "out.bin" gives "." and "out.bin", "/x" gives "/" and "x", and "a/b/c"
  // gives "a/b" and "c".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : local.substr(0, slash);
  const std::string name = slash == std::string::npos ? local : local.substr(slash + 1);
  base::files::NewFile part = base::files::create_temporary(dir, "." + name + ".part", 0666);
  if (part.fd < 0) {
    throw base::OSError("Cannot write a file beside " + local + ": " + std::strerror(part.error));
  }
  // On every exit except success, closes the descriptor still held and unlinks the partial file.
  struct Cleanup {
    base::files::NewFile& f;
    bool keep = false;
    ~Cleanup() {
      if (f.fd >= 0) ::close(f.fd);
      if (!keep) ::unlink(f.path.c_str());
    }
  } cleanup{part};
  std::array<char, 32768> buf;
  for (;;) {
    ssize_t n = sftp_read(f.get(), buf.data(), buf.size());
    if (n < 0) raise_sftp(s, "Download of", remote);
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(part.fd, buf.data() + off, static_cast<std::size_t>(n - off));
      // A write interrupted by a signal is retried.
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        throw base::OSError("Writing the local file " + part.path + " failed: " + std::strerror(errno));
      }
      off += w;
    }
  }
  // The descriptor is handed over before close so that Cleanup does not close it a second time; an
  // error from close still throws, and the partial file is then removed.
  const int fd = part.fd;
  part.fd = -1;
  if (::close(fd) != 0) {
    throw base::OSError("Writing the local file " + part.path + " failed: " + std::strerror(errno));
  }
  // rename replaces the target in one step, because the temporary file lies in the same folder.
  if (::rename(part.path.c_str(), local.c_str()) != 0) {
    throw base::OSError("Cannot move the download into " + local + ": " + std::strerror(errno));
  }
  cleanup.keep = true;
}

// ---------------------------------------------------------------- texts

std::string shell_quote(const std::string& text) {
  // Wraps the text in single quotes and turns each single quote into '\'', so it's becomes
  // 'it'\''s' and the shell reads it back as one word.
  std::string q = "'";
  for (char c : text) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  q += "'";
  return q;
}

}  // namespace korvendal::hardware
