/*
 * Tests how the bridge binds its listening sockets: the preferred port on both loopback addresses
 * or not at all, fallback ports in order and then a port the system chooses, how failures on the
 * second address are treated, and handing a bound descriptor to an Asio acceptor. Helpers open
 * rival sockets the way an unrelated program would. Counts of open descriptors taken before and
 * after show that each failed attempt closes what it opened. try_bind_preferred returns an error
 * for a real failure and an empty value when the port is taken, and several tests tell these two
 * apart. Tests that change the system's port range or IPv6 setup run in a network of their own and
 * are skipped where one cannot be made.
 */
#include "bridge/startup/binding.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "bridge/startup/config.h"
#include "support/private_network.h"

namespace {

namespace ip = boost::asio::ip;
using bridge::BoundListeners;
using bridge::BridgeConfig;
using bridge::TcpListener;

const ip::address kV4 = ip::make_address("127.0.0.1");
const ip::address kV6 = ip::make_address("::1");

// Counts the entries of this process's descriptor directory; the iterator's own descriptor is
// counted alike in every call, so only the difference between two counts means anything.
int open_descriptor_count() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// A socket of another program on the port: bound and listening, with no
// options, exactly as an unrelated server would hold it.
TcpListener hold(const ip::address& address, std::uint16_t port) {
  // Port 0 lets the system pick a free port. A failed bind or listen is recorded as a test
  // failure, but the socket is still returned and the caller goes on with it.
  const int family = address.is_v4() ? AF_INET : AF_INET6;
  TcpListener socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0), family);
  const ip::tcp::endpoint endpoint(address, port);
  if (::bind(socket.fd(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 ||
      ::listen(socket.fd(), 1) != 0) {
    ADD_FAILURE() << "could not hold " << endpoint << ": " << std::strerror(errno);
  }
  return socket;
}

// `n` different ports that were all free on 127.0.0.1 a moment ago.
std::vector<std::uint16_t> distinct_free_ports(std::size_t n) {
  // Every socket stays open until the function returns, so the system cannot hand out the same
  // port twice; all are closed on return, which leaves the ports free but reserved for no one.
  std::vector<TcpListener> held;
  std::vector<std::uint16_t> ports;
  for (std::size_t i = 0; i < n; ++i) {
    held.push_back(hold(kV4, 0));
    ports.push_back(held.back().local_address()->port());
  }
  return ports;
}

BridgeConfig config_on(std::uint16_t preferred, std::vector<std::uint16_t> fallbacks = {}) {
  BridgeConfig config;
  config.preferred_port = preferred;
  config.fallback_ports = std::move(fallbacks);
  return config;
}

// Every listener leaves the bind step listening, non-blocking, closed on exec
// and with address reuse on.
void expect_listener_socket(const TcpListener& listener) {
  ASSERT_TRUE(listener.is_open());
  EXPECT_TRUE(::fcntl(listener.fd(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(listener.fd(), F_GETFL) & O_NONBLOCK);
  int value = 0;
  // One length serves both getsockopt calls, since both options are read into the same int.
  socklen_t length = sizeof value;
  ASSERT_EQ(::getsockopt(listener.fd(), SOL_SOCKET, SO_REUSEADDR, &value, &length), 0);
  EXPECT_NE(value, 0);
  ASSERT_EQ(::getsockopt(listener.fd(), SOL_SOCKET, SO_ACCEPTCONN, &value, &length), 0);
  EXPECT_NE(value, 0) << "not listening";
}

TEST(BindPreferred, BindsBothLoopbackAddressesOnThePort) {
  const std::uint16_t port = distinct_free_ports(1)[0];
  auto bound = bridge::try_bind_preferred(config_on(port));
  // An error here means a real failure; the inner value is what says whether the port was free.
  ASSERT_TRUE(bound) << bound.error().to_string();
  ASSERT_TRUE(bound->has_value());
  const BoundListeners& listeners = **bound;
  EXPECT_EQ(listeners.port, port);
  expect_listener_socket(listeners.primary);
  EXPECT_EQ(*listeners.primary.local_address(), ip::tcp::endpoint(kV4, port));
  ASSERT_TRUE(listeners.secondary.has_value());
  expect_listener_socket(*listeners.secondary);
  EXPECT_EQ(*listeners.secondary->local_address(), ip::tcp::endpoint(kV6, port));
}

// Another program on either loopback address has the port: a client that
// resolves a name to both addresses could reach it instead of the bridge.
TEST(BindPreferred, TakenPortIsNoneAndLeavesNothingOpen) {
  // Holding either address alone must be enough to lose the port, so each address is tried in
  // turn, each time on a new port.
  for (const ip::address& held : {kV4, kV6}) {
    SCOPED_TRACE(held.to_string());
    const std::uint16_t port = distinct_free_ports(1)[0];
    TcpListener other = hold(held, port);
    // Counted after the rival socket is open, so only sockets the bridge leaves behind could
    // change the number.
    const int before = open_descriptor_count();
    auto bound = bridge::try_bind_preferred(config_on(port));
    ASSERT_TRUE(bound) << bound.error().to_string();
    EXPECT_FALSE(bound->has_value());
    EXPECT_EQ(open_descriptor_count(), before);
  }
}

// Run out of descriptors before the first socket, or between the first and
// the second: the port is not served, whether someone else could listen on
// the second address or not, and nothing stays open.
TEST(BindPreferred, FailureOtherThanAddressInUseIsAnError) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Opening and closing a file finds the lowest free descriptor number; new descriptors are
  // numbered from it upwards.
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  for (const int descriptors_left : {0, 1}) {
    SCOPED_TRACE(descriptors_left);
    const std::uint16_t port = distinct_free_ports(1)[0];
    const int before = open_descriptor_count();
    rlimit tight = saved;
    // The limit caps descriptor numbers. If the lowest free number is 5, a limit of 5 allows no
    // new socket and a limit of 6 allows exactly one, so in the second round it is the second
    // socket that fails.
    tight.rlim_cur = static_cast<rlim_t>(lowest_free + descriptors_left);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto bound = bridge::try_bind_preferred(config_on(port));
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_FALSE(bound);
    // EMFILE is what the system reports at the limit, and it must come back as an error, not as a
    // taken port.
    EXPECT_EQ(bound.error().os_code, EMFILE);
    EXPECT_EQ(open_descriptor_count(), before);
  }
}

TEST(BindPreferred, OnlyLoopbackBindAddressesAreAccepted) {
  struct Case {
    const char* address;
    bool accepted;
  } cases[] = {
      {"127.0.0.1", true}, {"127.1.2.3", true}, {"::1", true},         {"10.0.0.1", false},
      {"0.0.0.0", false},  {"::", false},       {"::ffff:127.0.0.1", false}, {"fe80::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    BridgeConfig config = config_on(distinct_free_ports(1)[0]);
    config.bind_address = ip::make_address(c.address);
    // With no second address, only the primary address being checked decides the outcome.
    config.secondary_address.reset();
    const int before = open_descriptor_count();
    auto bound = bridge::try_bind_preferred(config);
    if (c.accepted) {
      ASSERT_TRUE(bound && bound->has_value()) << (bound ? "taken" : bound.error().to_string());
      EXPECT_EQ((*bound)->primary.local_address()->address(), config.bind_address);
    } else {
      ASSERT_FALSE(bound);
      EXPECT_EQ(bound.error().kind, common::IoErrorKind::InvalidInput);
      EXPECT_EQ(bound.error().to_string(), "bridge bind address must be loopback");
      // The address is refused before any socket is opened.
      EXPECT_EQ(open_descriptor_count(), before);
    }
  }
}

TEST(BindPreferred, RacingBindersNeverShareThePort) {
  const std::uint16_t port = distinct_free_ports(1)[0];
  constexpr int kThreads = 8;
  // The barrier releases all threads at once, so their binds overlap.
  std::barrier start(kThreads);
  std::atomic<int> winners = 0, losers = 0;
  std::vector<std::optional<BoundListeners>> kept(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto bound = bridge::try_bind_preferred(config_on(port));
      if (bound && bound->has_value()) {
        ++winners;
        // The winner's listeners outlive its thread, so the port stays bound while the others try;
        // if they were closed at once, a later thread could win too.
        kept[i] = std::move(**bound);
      } else if (bound) {
        ++losers;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(winners, 1);
  // Errors count as neither a win nor a loss, so winners and losers adding up to eight means no
  // thread got an error.
  EXPECT_EQ(losers, kThreads - 1);
}

// Two listens on one port at the same moment can both fail, each seeing the
// other as listening, so that neither bridge gets the port it prefers. Many
// short rounds of two racers: exactly one wins each time.
TEST(BindPreferred, TwoRacersAlwaysLeaveOneWinner) {
  constexpr int kRounds = 3000;
  int rounds_without_winner = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::uint16_t port = distinct_free_ports(1)[0];
    // Spinning, not sleeping, lines the two listens up within a few
    // hundred nanoseconds.
    std::atomic<int> ready = 0;
    std::atomic<int> winners = 0;
    // Kept until the end of the round and then closed, so each round's winner holds the port only
    // while its rival tries.
    std::optional<BoundListeners> kept[2];
    auto race = [&](int i) {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      auto bound = bridge::try_bind_preferred(config_on(port));
      if (bound && bound->has_value()) {
        ++winners;
        kept[i] = std::move(**bound);
      }
    };
    std::thread other(race, 1);
    race(0);
    other.join();
    EXPECT_LE(winners, 1);
    if (winners == 0) ++rounds_without_winner;
  }
  // Rounds without a winner are counted rather than asserted one by one, so one run shows how
  // often both racers lost.
  EXPECT_EQ(rounds_without_winner, 0);
}

TEST(BindPreferred, PortLeftInTimeWaitCanBeBoundAgainAtOnce) {
  const std::uint16_t port = distinct_free_ports(1)[0];
  {
    auto bound = bridge::try_bind_preferred(config_on(port));
    ASSERT_TRUE(bound && bound->has_value());
    TcpListener client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), AF_INET);
    const ip::tcp::endpoint endpoint(kV4, port);
    ASSERT_EQ(::connect(client.fd(), endpoint.data(), static_cast<socklen_t>(endpoint.size())), 0);
    int accepted = -1;
    // The listener is non-blocking, so accept is retried every 5 ms, for up to about half a
    // second, until the connection is there.
    for (int i = 0; i < 100 && accepted < 0; ++i) {
      accepted = ::accept((*bound)->primary.fd(), nullptr, nullptr);
      if (accepted < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(accepted, 0);
    // The bridge's side closes first, so it is the side left in TIME_WAIT.
    ::close(accepted);
    char byte;
    // A zero-byte read is the end of the stream: the client saw the close, so the bridge's side
    // really closed first.
    EXPECT_EQ(::recv(client.fd(), &byte, 1, 0), 0);
  }

  // The precondition: a socket without address reuse cannot have the port.
  bool time_wait_seen = false;
  // Tried up to 100 times, 10 ms apart, until a bind without address reuse fails with EADDRINUSE;
  // without that, the final bind would prove nothing.
  for (int i = 0; i < 100 && !time_wait_seen; ++i) {
    const int bare = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const ip::tcp::endpoint endpoint(kV4, port);
    time_wait_seen = ::bind(bare, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 && errno == EADDRINUSE;
    ::close(bare);
    if (!time_wait_seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(time_wait_seen);

  // Address reuse on the bridge's sockets is what lets this bind through.
  auto again = bridge::try_bind_preferred(config_on(port));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE(again->has_value());
}

TEST(BindFallback, FirstFallbackPortThatCanBeBound) {
  const auto ports = distinct_free_ports(5);
  TcpListener a = hold(kV4, ports[1]);
  TcpListener b = hold(kV4, ports[2]);
  // ports[0] is free but not chosen, so the fallback path does not try the preferred port;
  // ports[1] and ports[2] are held, and ports[4] is never reached.
  auto bound = bridge::bind_fallback(config_on(ports[0], {ports[1], ports[2], ports[3], ports[4]}));
  ASSERT_TRUE(bound) << bound.error().to_string();
  EXPECT_EQ(bound->port, ports[3]);
  expect_listener_socket(bound->primary);
  ASSERT_TRUE(bound->secondary.has_value());
  EXPECT_EQ(bound->secondary->local_address()->port(), ports[3]);
}

TEST(BindFallback, SkipsAPortWhoseSecondAddressIsHeldElsewhere) {
  const auto ports = distinct_free_ports(4);
  TcpListener a = hold(kV6, ports[1]);
  TcpListener b = hold(kV4, ports[2]);
  const int before = open_descriptor_count();
  {
    auto bound = bridge::bind_fallback(config_on(ports[0], {ports[1], ports[2], ports[3]}));
    ASSERT_TRUE(bound) << bound.error().to_string();
    EXPECT_EQ(bound->port, ports[3]);
    ASSERT_TRUE(bound->secondary.has_value());
    EXPECT_EQ(*bound->secondary->local_address(), ip::tcp::endpoint(kV6, ports[3]));
    // Exactly the two listeners of the result are open, so the socket from ports[1] was closed;
    // once the scope ends, none are left.
    EXPECT_EQ(open_descriptor_count(), before + 2);
  }
  EXPECT_EQ(open_descriptor_count(), before);
}

TEST(BindFallback, SystemChoosesThePortWhenNoFallbackCanBeBound) {
  const auto ports = distinct_free_ports(3);
  struct Case {
    const char* name;
    std::vector<std::uint16_t> fallbacks;
  } cases[] = {{"empty list", {}}, {"all held", {ports[1], ports[2]}}};
  TcpListener a = hold(kV4, ports[1]);
  TcpListener b = hold(kV4, ports[2]);
  // An empty list and a list whose ports are all held both end in the system's choice.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bound = bridge::bind_fallback(config_on(ports[0], c.fallbacks));
    ASSERT_TRUE(bound) << bound.error().to_string();
    EXPECT_NE(bound->port, 0);
    EXPECT_NE(bound->port, ports[1]);
    EXPECT_NE(bound->port, ports[2]);
    EXPECT_EQ(bound->primary.local_address()->port(), bound->port);
    expect_listener_socket(bound->primary);
    // The second listener goes on the same number the system chose.
    ASSERT_TRUE(bound->secondary.has_value());
    EXPECT_EQ(*bound->secondary->local_address(), ip::tcp::endpoint(kV6, bound->port));
  }
}

// The system chooses among two ports only, one of which another program
// holds on ::1: whichever it offers first, the bridge ends up on the other,
// and with both held it gives up with nothing left open.
TEST(BindFallback, ASystemChosenPortWhoseSecondAddressIsHeldIsChosenAgain) {
  // The system's port range is set to kLow and kLow + 1 only; the preferred port kLow + 2 lies
  // outside it and the fallback path never tries it.
  constexpr std::uint16_t kLow = 40000;
  const bool ran = test_support::run_in_network_of_its_own(
      {{"ipv4/ip_local_port_range", std::to_string(kLow) + " " + std::to_string(kLow + 1)}}, [] {
        const BridgeConfig config = config_on(kLow + 2);
        TcpListener held = hold(kV6, kLow);
        // The system's choice is random: enough rounds that it offers the
        // held port first in some of them.
        for (int round = 0; round < 20; ++round) {
          SCOPED_TRACE(round);
          // Each round's listeners close at the end of the iteration, which frees kLow + 1 for the
          // next round.
          auto bound = bridge::bind_fallback(config);
          ASSERT_TRUE(bound) << bound.error().to_string();
          EXPECT_EQ(bound->port, kLow + 1);
          ASSERT_TRUE(bound->secondary.has_value());
          EXPECT_EQ(*bound->secondary->local_address(), ip::tcp::endpoint(kV6, kLow + 1));
        }

        TcpListener also_held = hold(kV6, kLow + 1);
        const int before = open_descriptor_count();
        auto bound = bridge::bind_fallback(config);
        // With both ports of the range held on ::1, no choice can work, and the failure returned
        // is EADDRINUSE.
        ASSERT_FALSE(bound);
        EXPECT_EQ(bound.error().os_code, EADDRINUSE);
        EXPECT_EQ(open_descriptor_count(), before);
      });
  // False means a network of its own could not be made here.
  if (!ran) GTEST_SKIP() << test_support::kNeedsOwnNetwork;
}

TEST(BindFallback, ReturnsTheErrorOfThePortZeroAttemptWhenEverythingFails) {
  // An address this machine does not have: every port fails alike.
  BridgeConfig config = config_on(distinct_free_ports(1)[0], {9, 10});
  config.bind_address = ip::make_address("192.0.2.1");
  const int before = open_descriptor_count();
  // The fallback ports 9 and 10 fail like any other port, so every step, the port-zero attempt
  // included, reports EADDRNOTAVAIL.
  auto bound = bridge::bind_fallback(config);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().os_code, EADDRNOTAVAIL);
  EXPECT_EQ(open_descriptor_count(), before);
}

TEST(BindSecondary, NoAddressOrAnAddressTheMachineLacksIsNoListenerWithoutError) {
  const std::uint16_t port = distinct_free_ports(1)[0];
  const std::optional<ip::address> cases[] = {std::nullopt, ip::make_address("192.0.2.1")};
  for (const auto& address : cases) {
    // Success with no listener means the port is served on the first address alone.
    auto listener = bridge::bind_secondary_listener(address, port);
    ASSERT_TRUE(listener);
    EXPECT_FALSE(listener->has_value());
  }
}

TEST(BindSecondary, AnAddressHeldElsewhereIsAddressInUse) {
  const std::uint16_t port = distinct_free_ports(1)[0];
  TcpListener other = hold(kV6, port);
  const int before = open_descriptor_count();
  auto listener = bridge::bind_secondary_listener(kV6, port);
  ASSERT_FALSE(listener);
  // A rival on the second address is an error rather than a missing listener, and the failed
  // socket is closed.
  EXPECT_EQ(listener.error().os_code, EADDRINUSE);
  EXPECT_EQ(open_descriptor_count(), before);
}

// Only an address nobody on the machine can listen on is passed over;
// anything that leaves open whether someone else holds it gives the port up.
TEST(BindSecondary, FailuresAreClassifiedByWhatTheySayAboutThePort) {
  using bridge::SecondaryBindFailure;
  const struct {
    int os_code;
    SecondaryBindFailure meaning;
  } cases[] = {
      {EADDRINUSE, SecondaryBindFailure::Taken},          {EADDRNOTAVAIL, SecondaryBindFailure::NoSuchAddress},
      {EAFNOSUPPORT, SecondaryBindFailure::NoSuchAddress}, {EPFNOSUPPORT, SecondaryBindFailure::NoSuchAddress},
      {EACCES, SecondaryBindFailure::Unknown},            {EPERM, SecondaryBindFailure::Unknown},
      {EMFILE, SecondaryBindFailure::Unknown},            {ENOBUFS, SecondaryBindFailure::Unknown},
      {EPROTONOSUPPORT, SecondaryBindFailure::Unknown},   {0, SecondaryBindFailure::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os_code);
    // Only EADDRNOTAVAIL and an unsupported address or protocol family say that the address is
    // missing; EADDRINUSE is Taken, and every other listed code, 0 included, is Unknown.
    EXPECT_EQ(bridge::classify_secondary_bind_failure(c.os_code), c.meaning);
  }
}

// A machine whose loopback has no IPv6 address serves 127.0.0.1 alone, on
// the preferred and the fallback ports alike.
TEST(BindSecondary, WithoutAnIpv6LoopbackTheFirstAddressServesAlone) {
  const bool ran = test_support::run_in_network_of_its_own({{"ipv6/conf/lo/disable_ipv6", "1"}}, [] {
    // Port 0 is enough to learn whether ::1 can be bound at all.
    auto probe = bridge::bind_secondary_listener(kV6, 0);
    ASSERT_TRUE(probe) << probe.error().to_string();
    ASSERT_FALSE(probe->has_value()) << "::1 is still there";

    const auto ports = distinct_free_ports(3);
    auto preferred = bridge::try_bind_preferred(config_on(ports[0]));
    ASSERT_TRUE(preferred) << preferred.error().to_string();
    ASSERT_TRUE(preferred->has_value());
    EXPECT_EQ(*(*preferred)->primary.local_address(), ip::tcp::endpoint(kV4, ports[0]));
    EXPECT_FALSE((*preferred)->secondary.has_value());

    TcpListener held = hold(kV4, ports[1]);
    auto fallback = bridge::bind_fallback(config_on(ports[0], {ports[1], ports[2]}));
    ASSERT_TRUE(fallback) << fallback.error().to_string();
    EXPECT_EQ(fallback->port, ports[2]);
    EXPECT_FALSE(fallback->secondary.has_value());
  });
  if (!ran) GTEST_SKIP() << test_support::kNeedsOwnNetwork;
}

TEST(Listeners, AdoptedByAnAsioAcceptorAndServeConnections) {
  auto bound = bridge::try_bind_preferred(config_on(distinct_free_ports(1)[0]));
  ASSERT_TRUE(bound && bound->has_value());
  ASSERT_TRUE((*bound)->secondary.has_value());
  const std::uint16_t port = (*bound)->port;
  boost::asio::io_context context;
  for (TcpListener* listener : {&(*bound)->primary, &*(*bound)->secondary}) {
    const ip::tcp::endpoint endpoint = *listener->local_address();
    SCOPED_TRACE(endpoint.address().to_string());
    ip::tcp::acceptor acceptor(context);
    // Adoption moves the descriptor into the acceptor and leaves the TcpListener closed.
    ASSERT_TRUE(bridge::adopt_into(std::move(*listener), acceptor));
    EXPECT_FALSE(listener->is_open());
    EXPECT_EQ(acceptor.local_endpoint(), endpoint);

    ip::tcp::socket client(context);
    // A real connect and accept show that the adopted descriptor still listens.
    client.connect(ip::tcp::endpoint(endpoint.address(), port));
    ip::tcp::socket served = acceptor.accept();
    EXPECT_EQ(served.remote_endpoint(), client.local_endpoint());
  }
}

TEST(Listeners, AdoptionFailureClosesTheListener) {
  auto bound = bridge::try_bind_preferred(config_on(distinct_free_ports(1)[0]));
  ASSERT_TRUE(bound && bound->has_value());
  boost::asio::io_context context;
  ip::tcp::acceptor busy(context, ip::tcp::v4());  // already open: cannot take another descriptor
  const int fd = (*bound)->primary.fd();
  EXPECT_FALSE(bridge::adopt_into(std::move((*bound)->primary), busy));
  // F_GETFD returning -1 shows the descriptor number is no longer open, so a failed adoption does
  // not leak the descriptor.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST(BridgeConfigDefaults, WellKnownPortsAndBothLoopbackAddresses) {
  const BridgeConfig config = BridgeConfig::defaults();
  EXPECT_EQ(config.preferred_port, 9898);
  EXPECT_EQ(config.fallback_ports,
            (std::vector<std::uint16_t>{9899, 9900, 9901, 9902, 9903, 9904, 9905, 9906, 9907, 9908}));
  EXPECT_EQ(config.bind_address, kV4);
  EXPECT_EQ(config.secondary_address, kV6);
  EXPECT_EQ(config.reclaim_interval, std::chrono::seconds(5));

  // The well-known port is bound only inside the test's own network, where no other program can
  // hold it; ::1 may be missing there, so the second listener is checked only if it exists.
  if (!test_support::in_private_network()) GTEST_SKIP() << test_support::kNeedsPrivateNetwork;
  auto bound = bridge::try_bind_preferred(config);
  ASSERT_TRUE(bound) << bound.error().to_string();
  ASSERT_TRUE(bound->has_value()) << "9898 is taken inside this test's own network";
  EXPECT_EQ((*bound)->port, 9898);
  EXPECT_EQ(*(*bound)->primary.local_address(), ip::tcp::endpoint(kV4, 9898));
  if ((*bound)->secondary) {
    EXPECT_EQ(*(*bound)->secondary->local_address(), ip::tcp::endpoint(kV6, 9898));
  }
}

}  // namespace
