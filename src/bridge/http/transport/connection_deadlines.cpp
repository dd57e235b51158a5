// A connection's deadlines: when a read must have ended, and how a write
// that waits for its peer is judged by what the peer takes.
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <optional>

#include "bridge/http/transport/connection.h"

namespace bridge::http {

using tcp = boost::asio::ip::tcp;

std::int64_t clock_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

namespace {

// The bytes the socket holds that its peer has not taken yet (sent or not);
// none when the system does not say.
std::optional<std::size_t> unsent_bytes(tcp::socket& socket) {
  int unsent = 0;
  if (::ioctl(socket.native_handle(), SIOCOUTQ, &unsent) != 0 || unsent < 0) return std::nullopt;
  return static_cast<std::size_t>(unsent);
}

// What a peer must take within `limit` not to be cut off.
std::size_t least_taken(Clock::duration limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return std::max<std::size_t>(1, kLeastReadRate * static_cast<std::size_t>(std::max<std::int64_t>(ms, 0)) / 1000);
}

// The time between two checks of a waiting write.
std::int64_t check_interval(Clock::duration limit) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count() /
         static_cast<std::int64_t>(Connection::kWriteChecks);
}

}  // namespace

void Connection::write_within() {
  if (write_checks > 0) {
    write_waits = true;
    deadline = clock_now() + check_left;
    return;
  }
  const std::optional<std::size_t> unsent = unsent_bytes(socket);
  if (!unsent) {
    end_within(write_timeout);
    return;
  }
  taken_seen[0] = written - *unsent;
  write_checks = 1;
  write_waits = true;
  deadline = clock_now() + check_interval(write_timeout);
}

void Connection::write_done() {
  if (write_waits) check_left = std::max<std::int64_t>(0, deadline.load(std::memory_order_relaxed) - clock_now());
  no_deadline();
}

bool Connection::check_write() {
  if (!write_waits) return false;
  const std::optional<std::size_t> unsent = unsent_bytes(socket);
  if (!unsent || *unsent > written) return false;
  const std::uint64_t taken = written - *unsent;
  const std::size_t slot = write_checks % kWriteChecks;
  if (write_checks >= kWriteChecks && taken - taken_seen[slot] < least_taken(write_timeout)) return false;
  taken_seen[slot] = taken;
  ++write_checks;
  // From when this check was due, not from when the sweep came to it: the
  // checks keep their pace, and a write that takes nothing is cut off at
  // the limit, not at the limit and every sweep's lateness.
  deadline = deadline.load(std::memory_order_relaxed) + check_interval(write_timeout);
  return true;
}

}  // namespace bridge::http
