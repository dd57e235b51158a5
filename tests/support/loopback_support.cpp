/*
 * Drives raw TCP clients and servers on loopback addresses for tests, and adds helpers that
 * capture standard error and run child processes over pipes. Client calls go through socket_for
 * and connect_to. exchange writes a whole request and reads until the peer closes; get, status_of
 * and body_of build and split HTTP text on top of it. ScriptedServer serves one connection at a
 * time on its own thread, records each request under a mutex and answers with its script's text.
 * ChildProcess owns pipe ends and the child's id, and it reaps the child only after closing its
 * input.
 */
#include "support/loopback_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace loopback_test {

namespace {

using Clock = std::chrono::steady_clock;

// poll treats a negative timeout as an endless wait, so a passed deadline is clamped to 0, which
// turns the poll into a single non-blocking check.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// A socket of the address's family with the address filled in.
int socket_for(const std::string& address, std::uint16_t port, sockaddr_storage& storage, socklen_t& length) {
  // Zeroing also clears fields not set below, such as sin6_flowinfo, sin6_scope_id and sin_zero.
  std::memset(&storage, 0, sizeof storage);
  if (address.find(':') != std::string::npos) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    ::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr);
    // The length tells connect and bind how much of the storage is the real address.
    length = sizeof v6;
    return ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &v4.sin_addr);
  length = sizeof v4;
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

// Blocking connect. Neither failure leaves a descriptor open, so callers close only a result that
// is 0 or above.
int connect_to(const std::string& address, std::uint16_t port) {
  sockaddr_storage storage;
  socklen_t length = 0;
  const int fd = socket_for(address, port, storage, length);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// The check runs every 20 ms. The call after the loop gives the condition one more chance at the
// deadline, so a timeout of 0 still evaluates it once.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// One deadline covers all reads together, so a peer that trickles data still fails once the total
// time has passed.
std::optional<std::string> exchange(const std::string& address, std::uint16_t port, std::string_view request,
                                    std::chrono::milliseconds timeout) {
  const int fd = connect_to(address, port);
  if (fd < 0) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  std::string_view rest = request;
  while (!rest.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE in the
    // test process.
    const ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
  std::string answer;
  char buffer[4096];
  for (;;) {
    pollfd waiting{fd, POLLIN, 0};
    // A poll that times out means the peer is still silent at the deadline, so any partial answer
    // is dropped.
    if (::poll(&waiting, 1, remaining_ms(deadline)) <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    // A return of 0 is an orderly close and completes the answer. A receive error also ends the
    // loop, keeping what has arrived so far.
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return answer;
}

std::optional<std::string> get(std::uint16_t port, std::string_view target, const std::string& address) {
  // IPv6 literals need brackets in the Host header: address "::1" with port 8080 gives "Host:
  // [::1]:8080".
  const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  return exchange(address, port,
                  "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                      "\r\nConnection: close\r\n\r\n");
}

// Takes the three characters after the first space, so "HTTP/1.1 404 Not Found" gives 404.
// "HTTP/1.1 20" (space at 8, size 11, fewer than 12) gives 0, and atoi turns non-digits into 0.
int status_of(std::string_view answer) {
  const auto space = answer.find(' ');
  if (space == std::string_view::npos || answer.size() < space + 4) return 0;
  return std::atoi(std::string(answer.substr(space + 1, 3)).c_str());
}

std::string body_of(std::string_view answer) {
  const auto end = answer.find("\r\n\r\n");
  // Everything after the first blank line, raw. No chunked or length framing is undone.
  return end == std::string_view::npos ? std::string() : std::string(answer.substr(end + 4));
}

// A connect succeeds once the listener's kernel completes the handshake; it does not need an
// accept call.
bool accepts_connections(std::uint16_t port, const std::string& address) {
  const int fd = connect_to(address, port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

PortHolder::PortHolder(std::uint16_t port, const std::string& address) {
  sockaddr_storage storage;
  socklen_t length = 0;
  fd_ = socket_for(address, port, storage, length);
  if (fd_ < 0) return;
  // Unlike ScriptedServer this sets no SO_REUSEADDR. Any failure releases the socket, so holding()
  // reports false.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd_, 16) != 0) release();
}

void PortHolder::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Port 0 lets the kernel choose a free port, and getsockname then reads the real one into port_.
ScriptedServer::ScriptedServer(Script script, std::uint16_t port) : script_(std::move(script)) {
  sockaddr_storage storage;
  socklen_t length = 0;
  fd_ = socket_for("127.0.0.1", port, storage, length);
  if (fd_ < 0) return;
  const int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd_, 16) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // A sockaddr_in is enough because the address is always 127.0.0.1.
  sockaddr_in bound{};
  socklen_t bound_length = sizeof bound;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &bound_length);
  port_ = ntohs(bound.sin_port);
  // The thread starts last, after fd_ and port_ are set, because run reads fd_ and uses this until
  // the destructor joins.
  thread_ = std::thread([this] { run(); });
}

// run checks stop_ between its polls of at most 20 ms and its 10 ms sleeps. The listening socket
// is closed only after the join, so run never polls a closed descriptor.
ScriptedServer::~ScriptedServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> ScriptedServer::requests() const {
  // run appends from its own thread, so a copy is taken under the lock.
  std::lock_guard lock(mutex_);
  return requests_;
}

// A request is read until the end of its headers, the client closing, 2 s passing, or stop_. Any
// body after the headers may therefore be recorded only in part, and a request cut short or empty
// is still recorded.
void ScriptedServer::run() {
  while (!stop_) {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, 20) <= 0) continue;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::string request;
    char buffer[4096];
    const auto deadline = Clock::now() + 2s;
    while (request.find("\r\n\r\n") == std::string::npos && !stop_) {
      pollfd readable{client, POLLIN, 0};
      // Short polls keep stop_ checked while a slow client is still sending.
      if (::poll(&readable, 1, std::min(remaining_ms(deadline), 20)) <= 0) {
        if (Clock::now() >= deadline) break;
        continue;
      }
      const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    // While the script's answer of none holds a client open, no later connection is accepted.
    if (auto answer = script_(request)) {
      ::send(client, answer->data(), answer->size(), MSG_NOSIGNAL);
    } else {
      while (!stop_) std::this_thread::sleep_for(10ms);
    }
    ::close(client);
  }
}

std::string nonce_of(const std::string& request) {
  const std::string marker = "GET /health?nonce=";
  if (!request.starts_with(marker)) return "";
  const auto end = request.find(' ', marker.size());
  // The nonce runs up to the next space: "GET /health?nonce=ab12 HTTP/1.1" gives "ab12". With no
  // space it runs to the end.
  return request.substr(marker.size(), end == std::string::npos ? std::string::npos : end - marker.size());
}

StderrCapture::StderrCapture() {
  char name[] = "/tmp/marl-stderr-XXXXXX";
  const int fd = ::mkstemp(name);
  path_ = name;
  // Flushing before the swap sends text buffered earlier to the real standard error rather than to
  // the file.
  std::fflush(stderr);
  // saved_ keeps the original descriptor for the destructor. After dup2 the file stays open
  // through descriptor 2, so the mkstemp descriptor can be closed.
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

StderrCapture::~StderrCapture() {
  // Flushing first lands the last buffered writes in the file before descriptor 2 points back, and
  // the unlink then removes the file.
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  ::unlink(path_.c_str());
}

std::string StderrCapture::text() const {
  // The whole file is reread on each call, so every call sees all text written since construction.
  std::fflush(stderr);
  std::ifstream in(path_, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> StderrCapture::lines_starting(std::string_view prefix) const {
  std::vector<std::string> lines;
  std::istringstream in(text());
  // getline strips the newline and still yields a last line that has none.
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) lines.push_back(line);
  }
  return lines;
}

bool wait_until_exec_done(pid_t pid, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  const std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
  for (;;) {
    // Reopened on each pass because a failed open (the process is gone) returns false at once,
    // while an empty read keeps waiting.
    std::ifstream file(cmdline);
    if (!file) return false;
    if (file.get() != std::ifstream::traits_type::eof()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args) {
  int in_pipe[2];
  int out_pipe[2];
  // The pipes are close-on-exec so the parent's ends do not reach the child. adddup2 clears that
  // flag on the copies at 0 and 1, so only those survive the exec.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return;
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into words, which lives until the constructor ends, after posix_spawn has used it.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // posix_spawn, not posix_spawnp, so program must be a path and is not looked up in PATH.
  if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns once the exec has begun, not ended: a look at the
  // child's /proc entry must see the program it runs.
  if (pid_ > 0) wait_until_exec_done(pid_);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // The parent has closed the child's ends, so read_line sees end of file once the child exits,
  // and the child sees end of input once in_ closes.
  in_ = in_pipe[1];
  out_ = out_pipe[0];
}

ChildProcess::~ChildProcess() {
  // Closing the input first lets a child that reads to end of input exit. It then has 2 s before
  // SIGKILL, and 5 s more to be reaped. A set status_ means it was already reaped.
  if (in_ >= 0) ::close(in_);
  if (pid_ > 0 && !status_) {
    if (!wait_exit(2s)) {
      ::kill(pid_, SIGKILL);
      wait_exit(5s);
    }
  }
  if (out_ >= 0) ::close(out_);
}

void ChildProcess::write_line(const std::string& line) {
  const std::string text = line + "\n";
  if (in_ >= 0) (void)!::write(in_, text.data(), text.size());
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // A line already in pending_ is returned without reading. A read may bring several lines or
    // part of one, and the rest waits for the next call. A last line with no newline is never
    // returned.
    if (const auto newline = pending_.find('\n'); newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    pollfd readable{out_, POLLIN, 0};
    if (::poll(&readable, 1, remaining_ms(deadline)) <= 0) return std::nullopt;
    char buffer[512];
    const ssize_t got = ::read(out_, buffer, sizeof buffer);
    if (got <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

// waitpid is polled every 10 ms. The status is cached because a second waitpid on a reaped id
// fails. A timeout of 0 checks once.
std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = status;
      return status_;
    }
    if (done < 0 || Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// False for a child that never started or has already been reaped.
bool ChildProcess::running() { return pid_ > 0 && !wait_exit(0ms); }

}  // namespace loopback_test
