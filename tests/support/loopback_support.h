// Helpers of the start-up, reclaim and ownership tests: raw loopback
// requests, ports held by plain sockets, a scripted HTTP server, standard
// error captured into a file, and child processes with pipes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace loopback_test {

using namespace std::chrono_literals;

// Polls `condition` until it holds or `timeout` passes; its last answer.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 3s);

// Connects to address:port, sends `request` and reads until the peer closes.
// None when the connection fails or no end comes within `timeout`.
std::optional<std::string> exchange(const std::string& address, std::uint16_t port, std::string_view request,
                                    std::chrono::milliseconds timeout = 3s);

// GET `target` with "connection: close".
std::optional<std::string> get(std::uint16_t port, std::string_view target, const std::string& address = "127.0.0.1");

// The status code of an answer (0 when unreadable) and its body.
int status_of(std::string_view answer);
std::string body_of(std::string_view answer);

// Whether a TCP connection to address:port is accepted.
bool accepts_connections(std::uint16_t port, const std::string& address = "127.0.0.1");

// A plain listening socket that keeps a port taken.
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port, const std::string& address = "127.0.0.1");
  ~PortHolder() { release(); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool holding() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};

// An HTTP server on 127.0.0.1 that answers each connection with a text made
// from the request; an answer of none keeps the connection open without a
// word until the server goes.
class ScriptedServer {
 public:
  using Script = std::function<std::optional<std::string>(const std::string& request)>;
  explicit ScriptedServer(Script script, std::uint16_t port = 0);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const { return port_; }
  bool listening() const { return fd_ >= 0; }
  std::vector<std::string> requests() const;

 private:
  void run();

  Script script_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// The nonce of a "GET /health?nonce=..." request, or "".
std::string nonce_of(const std::string& request);

// Redirects standard error into a file for the life of the object.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string text() const;
  // The captured lines that begin with `prefix`.
  std::vector<std::string> lines_starting(std::string_view prefix) const;

 private:
  std::string path_;
  int saved_ = -1;
};

// A child process with its standard input and output on pipes. The
// destructor closes its input and kills it by its id if it still runs.
// Waits until a process just started has finished its exec (its command
// line reads as the new program's; during the exec it reads empty), at most
// `timeout`; false when it has not (or has ended).
bool wait_until_exec_done(pid_t pid, std::chrono::milliseconds timeout = 5s);

class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  void write_line(const std::string& line);
  // The next line of its output, without the newline; none at end or timeout.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = 10s);
  // Its wait status once it has ended within `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
  std::optional<int> status_;
};

}  // namespace loopback_test
