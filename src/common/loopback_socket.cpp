/*
 * Makes short blocking TCP exchanges with 127.0.0.1. connect_loopback connects non-blocking so
 * that poll can bound the wait, then makes the socket blocking again. The read and write time-outs
 * are socket options, so each later send or recv waits at most that long. loopback_exchange runs
 * connect, both time-outs, send_all and read_to_end in that order, and tags a failure with the
 * step it came from.
 */
#include "common/loopback_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace common {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, clamped at 0: a passed deadline then polls without waiting,
// because a negative value would make poll wait for ever.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

std::expected<void, IoError> set_timeout(const Socket& socket, int option, std::chrono::milliseconds timeout) {
  timeval value{};
  // Converts the time-out to a timeval: 1500 ms becomes 1 s and 500000 µs. A zero time-out sets
  // zero, which the system reads as no time-out at all.
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(socket.get(), SOL_SOCKET, option, &value, sizeof value) != 0) {
    return std::unexpected(IoError::last_os());
  }
  return {};
}

}  // namespace

std::expected<Socket, int> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.get() < 0) return std::unexpected(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(errno);
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      pollfd waiting{socket.get(), POLLOUT, 0};
      // The deadline is fixed before the loop, so a poll interrupted by a signal resumes with only
      // the time that is left.
      const int ready = ::poll(&waiting, 1, remaining_ms(deadline));
      if (ready > 0) break;
      if (ready == 0) return std::unexpected(ETIMEDOUT);
      if (errno != EINTR) return std::unexpected(errno);
    }
    // Writability only says the attempt has finished. SO_ERROR tells whether it succeeded, and a
    // refused connection shows up here.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return std::unexpected(errno);
    if (error != 0) return std::unexpected(error);
  }
  // Clearing O_NONBLOCK makes later sends and receives block, so their SO_SNDTIMEO and SO_RCVTIMEO
  // time-outs apply.
  const int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(errno);
  return socket;
}

std::expected<void, IoError> set_read_timeout(const Socket& socket, std::chrono::milliseconds timeout) {
  return set_timeout(socket, SO_RCVTIMEO, timeout);
}

std::expected<void, IoError> set_write_timeout(const Socket& socket, std::chrono::milliseconds timeout) {
  return set_timeout(socket, SO_SNDTIMEO, timeout);
}

std::expected<void, IoError> send_all(const Socket& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE. A short send
    // leaves the rest for the next turn of the loop.
    const ssize_t sent = ::send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os());
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

namespace {

std::expected<std::string, IoError> read_to_end(const Socket& socket, const ExchangeLimits& limits) {
  const auto started = Clock::now();
  std::string answer;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(socket.get(), buffer, sizeof buffer, 0);
    if (got == 0) return answer;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os());
    }
    answer.append(buffer, static_cast<std::size_t>(got));
    // The limit is checked after each chunk, so the answer may pass it by up to one buffer before
    // it is refused.
    if (answer.size() > limits.answer_limit) {
      return std::unexpected(IoError::custom(IoErrorKind::InvalidData, "the answer is too long"));
    }
    // The deadline is checked only when data arrives. A silent peer is bounded instead by the read
    // time-out of each recv.
    if (limits.answer_deadline && Clock::now() - started > *limits.answer_deadline) {
      return std::unexpected(IoError::custom(IoErrorKind::TimedOut, "the answer took too long"));
    }
  }
}

}  // namespace

std::expected<std::string, ExchangeError> loopback_exchange(std::uint16_t port, std::string_view request,
                                                            const ExchangeLimits& limits) {
  auto fail = [](ExchangeStep step, IoError error) {
    return std::unexpected(ExchangeError{step, std::move(error)});
  };
  auto socket = connect_loopback(port, limits.connect_timeout);
  if (!socket) return fail(ExchangeStep::Connect, IoError::from_os(socket.error()));
  if (auto set = set_read_timeout(*socket, limits.read_write_timeout); !set) {
    return fail(ExchangeStep::SetReadTimeout, std::move(set.error()));
  }
  if (auto set = set_write_timeout(*socket, limits.read_write_timeout); !set) {
    return fail(ExchangeStep::SetWriteTimeout, std::move(set.error()));
  }
  if (auto sent = send_all(*socket, request); !sent) return fail(ExchangeStep::Send, std::move(sent.error()));
  auto answer = read_to_end(*socket, limits);
  if (!answer) return fail(ExchangeStep::Read, std::move(answer.error()));
  return std::move(*answer);
}

}  // namespace common
