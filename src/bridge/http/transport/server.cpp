#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <mutex>
#include <set>
#include <stop_token>
#include <vector>

#include "bridge/http/blocking_pool.h"
#include "bridge/http/transport/connection.h"
#include "bridge/http/transport/server.h"
#include "common/no_destructor.h"

namespace bridge::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

std::shared_ptr<std::stop_source> stop_source_owned_until_released() {
  return std::shared_ptr<std::stop_source>(new std::stop_source, [](std::stop_source* source) {
    source->request_stop();
    delete source;
  });
}

namespace {

std::atomic<std::size_t>& open_count() {
  static std::atomic<std::size_t> count{0};
  return count;
}

// Descriptors kept for everything but connections: the listeners, the
// store and its lock, the files being read and saved, the pipes of the
// runtime.
constexpr std::size_t kSpareDescriptors = 64;

// The bound of open connections: the one asked for, lowered to what the
// descriptor limit leaves for connections, so that the bound is met before
// the system refuses an accept.
std::size_t connection_bound(std::size_t asked) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return asked;
  const std::size_t descriptors = static_cast<std::size_t>(limit.rlim_cur);
  return std::max<std::size_t>(1, std::min(asked, descriptors > 2 * kSpareDescriptors
                                                      ? descriptors - kSpareDescriptors
                                                      : descriptors / 2));
}

struct AcceptUnit;

// Every accept loop of the process, for one at the bound to reach the others.
struct Units {
  std::mutex mutex;
  std::vector<std::weak_ptr<AcceptUnit>> all;  // guarded by mutex
};
// Never destroyed, like the budget below.
Units& units_of_process() {
  static common::NoDestructor<Units> units;
  return *units;
}

// Evictions that the accept loops of the process owe the bound: a loop at
// the bound with no idle connection of its own asks the others to close
// one of theirs.
std::atomic<std::size_t>& evictions_owed() {
  static std::atomic<std::size_t> owed{0};
  return owed;
}

// Never destroyed: the server threads take it while the process exits.
std::shared_ptr<ByteBudget> process_budget() {
  static const common::NoDestructor<std::shared_ptr<ByteBudget>> budget(
      ByteBudget::create(kInFlightBudget, kSmallShare, kSmallAsk, kStrangerRoom));
  return *budget;
}

// One accept loop with the connections it took. Every connection context
// has a unit of its own on a duplicate of the listening descriptor: a burst
// of clients is then taken off the backlog by every thread at once, and a
// connection runs where it was accepted.
struct AcceptUnit {
  AcceptUnit(tcp::acceptor acceptor_in, Clock::duration sweep_interval_in, std::size_t connection_limit_in)
      : strand(asio::make_strand(acceptor_in.get_executor())),
        acceptor(std::move(acceptor_in)),
        sweep_interval(sweep_interval_in),
        connection_limit(connection_limit_in),
        pause(strand),
        drained(strand),
        sweep(strand) {}

  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  const Clock::duration sweep_interval;
  const std::size_t connection_limit;
  // Everything below is touched on `strand` only.
  std::set<std::shared_ptr<Connection>> connections;
  bool stopping = false;
  bool sweeping = false;
  asio::steady_timer pause;
  asio::steady_timer drained;
  asio::steady_timer sweep;

  // Runs the sweep for as long as the unit has connections: an idle bridge
  // wakes for nothing.
  void start_sweeping(const std::shared_ptr<AcceptUnit>& self) {
    if (sweeping) return;
    sweeping = true;
    asio::co_spawn(strand, sweep_deadlines(self), asio::detached);
  }

  static asio::awaitable<void> sweep_deadlines(std::shared_ptr<AcceptUnit> unit) {
    while (!unit->connections.empty()) {
      unit->sweep.expires_after(unit->sweep_interval);
      co_await unit->sweep.async_wait(asio::as_tuple(asio::use_awaitable));
      const std::int64_t now = clock_now();
      for (const auto& conn : unit->connections) {
        if (conn->deadline.load(std::memory_order_relaxed) > now) continue;
        // Checked again where the connection runs: it may have finished
        // that read meanwhile, and a write whose peer keeps taking bytes
        // goes on.
        asio::post(conn->socket.get_executor(), [conn] {
          beast::error_code ignored;
          if (conn->deadline.load(std::memory_order_relaxed) > clock_now() || conn->check_write()) return;
          conn->socket.cancel(ignored);
        });
      }
      // An eviction owed to the bound that no unit could make when it was
      // asked (its connections were not yet waiting) is made once one is.
      unit->settle_owed();
    }
    unit->sweeping = false;
  }

  // Closes, for a new connection, the connection of this unit that has
  // been idle longest; false when none is idle.
  bool evict_longest_idle() {
    std::shared_ptr<Connection> oldest;
    std::int64_t since = kNoDeadline;
    for (const auto& conn : connections) {
      const std::int64_t idle = conn->idle_since.load(std::memory_order_relaxed);
      if (idle < since && !conn->evicted.load(std::memory_order_relaxed)) {
        since = idle;
        oldest = conn;
      }
    }
    if (!oldest) return false;
    // The unit runs on its connections' thread: the connection is idle now.
    choose_for_eviction(*oldest);
    asio::post(oldest->socket.get_executor(), [oldest] {
      // Its head may have come meanwhile: it is then served (or, served
      // already, it waits anew), and may be chosen again.
      if (!oldest->idle || !oldest->evicted) {
        spare_from_eviction(*oldest);
        return;
      }
      // Past its deadline: should the cancel find its read between two
      // waits, the sweep ends it.
      oldest->deadline = 0;
      beast::error_code ignored;
      oldest->socket.cancel(ignored);
    });
    return true;
  }

  // Closes connections of this unit for those owed, while it has any that
  // are idle.
  void settle_owed() {
    std::size_t owed = evictions_owed().load();
    while (owed > 0) {
      // Connections that ended by themselves have paid what is owed.
      if (open_count().load() <= connection_limit + evictions_in_flight()) {
        evictions_owed() = 0;
        return;
      }
      if (!evictions_owed().compare_exchange_weak(owed, owed - 1)) continue;
      if (evict_longest_idle()) {
        owed = evictions_owed().load();
        continue;
      }
      ++evictions_owed();
      return;
    }
  }

  void begin_stop() {
    if (stopping) return;
    stopping = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    pause.cancel();
    for (const auto& conn : connections) {
      conn->stopping = true;
      // A connection waiting for its next request has nothing to finish.
      asio::post(conn->socket.get_executor(), [conn] {
        beast::error_code ignored;
        if (conn->reading_head) conn->socket.cancel(ignored);
      });
    }
  }
};

void ask_others_to_evict(const std::shared_ptr<AcceptUnit>& asking) {
  ++evictions_owed();
  Units& units = units_of_process();
  std::lock_guard lock(units.mutex);
  std::erase_if(units.all, [](const std::weak_ptr<AcceptUnit>& weak) { return weak.expired(); });
  for (const auto& weak : units.all) {
    if (auto unit = weak.lock(); unit && unit != asking) asio::post(unit->strand, [unit] { unit->settle_owed(); });
  }
}

bool is_peer_accept_error(const beast::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted;
}

asio::awaitable<void> run_accept_unit(std::shared_ptr<AcceptUnit> unit, std::shared_ptr<const Application> application,
                                      ServerOptions options, std::shared_ptr<const ServerResources> resources,
                                      std::size_t connection_limit) {
  // Connections are taken off the queue as long as there are any, without a
  // round through the scheduler for each: a burst of clients must not wait
  // in (or overflow) the listen backlog while the loop catches up.
  beast::error_code mode_error;
  unit->acceptor.non_blocking(true, mode_error);
  while (!unit->stopping) {
    tcp::socket socket(unit->acceptor.get_executor());
    beast::error_code ec;
    unit->acceptor.accept(socket, ec);
    if (!ec) {
      // Counted at once: every accept loop of the process then sees the
      // others' new connections, and two at the bound never both take the
      // last place.
      const std::size_t open_before = open_count().fetch_add(1);
      if (open_before >= connection_limit + evictions_in_flight() && !unit->evict_longest_idle()) {
        if (idle_connections() == 0) {
          --open_count();
          beast::error_code ignored;
          socket.close(ignored);
          continue;
        }
        ask_others_to_evict(unit);
      }
      // A large answer goes out in several writes: without this, its last
      // piece would wait for the peer's delayed acknowledgement.
      beast::error_code option_error;
      socket.set_option(tcp::no_delay(true), option_error);
      // Writes are tried at once and wait only when the socket is full.
      socket.non_blocking(true, option_error);
      // Full means holding kUnsentLimit bytes that its peer's window has no
      // room for yet, rather than the megabytes of a send buffer that the
      // kernel sizes by the link: a peer that stops reading, or only
      // pretends to, holds little in the kernel however many there are, and
      // a write completes at once only while its peer takes what it is sent
      // (which is what lets an answer's pieces grow).
      const int unsent_limit = static_cast<int>(kUnsentLimit);
      ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent_limit, sizeof unsent_limit);
      auto conn = std::make_shared<Connection>(std::move(socket), options.write_timeout);
      unit->connections.insert(conn);
      unit->start_sweeping(unit);
      asio::co_spawn(conn->socket.get_executor(), serve_connection(conn, application, options, resources),
                     [unit, conn](std::exception_ptr) {
                       // An evicted connection has gone: it is no longer in flight.
                       spare_from_eviction(*conn);
                       --open_count();
                       asio::post(unit->strand, [unit, conn] {
                         unit->connections.erase(conn);
                         if (unit->connections.empty()) unit->drained.cancel();
                       });
                     });
      continue;
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [wait_error] =
          co_await unit->acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
      (void)wait_error;
      continue;
    }
    if (unit->stopping || is_peer_accept_error(ec) || ec == asio::error::interrupted) continue;
    // Out of descriptors and the like: give the system a moment.
    unit->pause.expires_after(std::chrono::seconds(1));
    co_await unit->pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  while (!unit->connections.empty()) {
    unit->drained.expires_at(asio::steady_timer::time_point::max());
    co_await unit->drained.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// The listening socket once per connection context; none when it cannot be
// duplicated (the caller then serves it from the acceptor's own context).
std::vector<tcp::acceptor> spread_acceptor(tcp::acceptor& acceptor, const ServerOptions& options) {
  std::vector<tcp::acceptor> spread;
  beast::error_code ec;
  const auto protocol = acceptor.local_endpoint(ec).protocol();
  if (ec) return spread;
  for (asio::io_context* context : options.connection_contexts) {
    const int fd = ::fcntl(acceptor.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return {};
    tcp::acceptor copy(*context);
    copy.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return {};
    }
    spread.push_back(std::move(copy));
  }
  return spread;
}

// Completes when every unit has ended.
struct UnitsDone {
  explicit UnitsDone(asio::any_io_executor executor, std::size_t count) : strand(executor), timer(strand), left(count) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  std::size_t left;  // on `strand`
};

asio::awaitable<ServeResult> wait_for_units(std::shared_ptr<UnitsDone> done) {
  while (done->left > 0) co_await done->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ServeResult{};
}

}  // namespace

std::size_t open_connections() { return open_count().load(); }

asio::awaitable<ServeResult> serve_listener(tcp::acceptor acceptor, std::shared_ptr<const Application> application,
                                            std::stop_token shutdown, ServerOptions options) {
  // Deadlines are kept to an eighth of the shortest time-out (a second at
  // most, 10 ms at least).
  const Clock::duration sweep_interval = std::clamp<Clock::duration>(
      std::min({options.request_head_timeout, options.write_timeout, options.body_timeout}) / 8,
      std::chrono::milliseconds(10), std::chrono::seconds(1));
  auto resources = std::make_shared<const ServerResources>(
      ServerResources{options.budget ? options.budget : process_budget(),
                      BlockingPool(options.blocking ? *options.blocking : blocking_pool_executor())});
  const std::size_t connection_limit = connection_bound(options.connection_limit);
  std::vector<std::shared_ptr<AcceptUnit>> units;
  std::vector<tcp::acceptor> spread = spread_acceptor(acceptor, options);
  if (!spread.empty()) {
    beast::error_code ignored;
    acceptor.close(ignored);  // the copies keep the socket listening
    for (auto& copy : spread) units.push_back(std::make_shared<AcceptUnit>(std::move(copy), sweep_interval, connection_limit));
  } else {
    units.push_back(std::make_shared<AcceptUnit>(std::move(acceptor), sweep_interval, connection_limit));
  }

  {
    Units& process_units = units_of_process();
    std::lock_guard lock(process_units.mutex);
    process_units.all.insert(process_units.all.end(), units.begin(), units.end());
  }

  const std::stop_callback on_stop(shutdown, [weak_units = std::vector<std::weak_ptr<AcceptUnit>>(units.begin(), units.end())] {
    for (const auto& weak : weak_units) {
      if (auto unit = weak.lock()) asio::post(unit->strand, [unit] { unit->begin_stop(); });
    }
  });

  auto done = std::make_shared<UnitsDone>(co_await asio::this_coro::executor, units.size());
  done->timer.expires_at(asio::steady_timer::time_point::max());
  for (const auto& unit : units) {
    asio::co_spawn(unit->strand, run_accept_unit(unit, application, options, resources, connection_limit),
                   [done](std::exception_ptr) {
      asio::post(done->strand, [done] {
        if (--done->left == 0) done->timer.cancel();
      });
    });
  }
  // Waits on the strand that counts, so the count and the wait never race.
  ServeResult result = co_await asio::co_spawn(done->strand, wait_for_units(done), asio::use_awaitable);
  // Every connection has ended, but a pool thread may still be letting go
  // of one's context, which the owner may destroy once the server has ended.
  // That takes a moment at most.
  asio::steady_timer settle(co_await asio::this_coro::executor);
  while (!resources->blocking.idle()) {
    settle.expires_after(std::chrono::milliseconds(1));
    co_await settle.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return result;
}

void spawn_server(tcp::acceptor acceptor, std::shared_ptr<const Application> application, std::stop_token shutdown,
                  std::function<void(const ServeResult&)> on_end, ServerOptions options) {
  const asio::any_io_executor executor = acceptor.get_executor();
  asio::co_spawn(executor,
                 serve_listener(std::move(acceptor), std::move(application), std::move(shutdown), std::move(options)),
                 [on_end = std::move(on_end)](std::exception_ptr failure, ServeResult result) {
                   if (failure) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       result = std::unexpected(common::IoError::custom(common::IoErrorKind::Other, e.what()));
                     } catch (...) {
                       result = std::unexpected(common::IoError::custom(common::IoErrorKind::Other, "server failed"));
                     }
                   }
                   if (on_end) on_end(result);
                 });
}

}  // namespace bridge::http
