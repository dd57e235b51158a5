/*
 * Tests how PrettyLinkResolver chooses among a no-port URL, a host-alias URL carrying the bridge
 * port, and the direct loopback URL, along with the loopback check over resolved addresses, token
 * percent-encoding, the LocalLinksRecord built from a resolution, and the display and JSON names
 * of the link enums. The resolver takes a no-port provider and a host alias verifier as template
 * parameters; FixedVerifier and LinkingNoPortProvider give fixed answers so each branch runs
 * without a lookup, and one test compares the real resolver with getaddrinfo on this machine. Each
 * option that fails adds its reason to fallback_reason, joined by "; ".
 */
#include "agent_bridge/pretty_links.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent_bridge/local_proxy.h"

namespace {

namespace pl = agent_bridge::pretty_links;
using pl::LinkMode;
using pl::LinkProvider;
using pl::PrettyUrl;
using pl::PrettyUrlError;

// UnavailableNoPortProvider is built with this reason, so it opens every fallback reason from
// resolver_with.
constexpr const char* kNoPort = "Marl no-port local links are not configured yet.";
// Passed in as the direct URL and expected back unchanged on fallback.
constexpr const char* kDirect = "http://127.0.0.1:9899/d/AbC-_0123456789x";

// A verifier with a fixed answer, which counts how often it was asked.
class FixedVerifier final : public pl::HostAliasVerifier {
 public:
  // calls may be null, which turns counting off; otherwise the caller's int must outlive the
  // verifier.
  explicit FixedVerifier(std::expected<void, PrettyUrlError> answer, int* calls = nullptr)
      : answer_(std::move(answer)), calls_(calls) {}
  std::expected<void, PrettyUrlError> verify_host_alias(std::uint16_t) const override {
    if (calls_ != nullptr) ++*calls_;
    return answer_;
  }

 private:
  std::expected<void, PrettyUrlError> answer_;
  int* calls_;
};

// Always yields a no-port URL with no fallback reason, so the resolver never needs to go further.
class LinkingNoPortProvider final : public pl::NoPortUrlProvider {
 public:
  std::expected<PrettyUrl, PrettyUrlError> ensure_no_port_url() const override {
    return PrettyUrl{"http://marl.localhost/d/x", std::nullopt, LinkMode::NoPortHttp, LinkProvider::PortlessCompatibility};
  }
};

// The no-port step always fails with kNoPort here, so the outcome rests on the verifier's answer.
pl::PrettyLinkResolver<pl::UnavailableNoPortProvider, FixedVerifier> resolver_with(
    std::expected<void, PrettyUrlError> answer, int* calls = nullptr) {
  return {pl::UnavailableNoPortProvider(kNoPort), FixedVerifier(std::move(answer), calls)};
}

// Verifier success gives the alias host with the given port and token; kDirect is unused, and the
// no-port failure is kept as the reason.
TEST(LinkChoice, LoopbackAliasGivesTheHostAliasLink) {
  const auto resolver = resolver_with({});
  const PrettyUrl url = resolver.resolve_url(9898, "AbC-_0123456789x", kDirect);
  EXPECT_EQ(url.url, "http://marl.localhost:9898/d/AbC-_0123456789x");
  EXPECT_EQ(url.mode, LinkMode::HostAlias);
  EXPECT_EQ(url.provider, LinkProvider::MarlManaged);
  EXPECT_EQ(url.fallback_reason, kNoPort);
}

// Both error kinds fall back the same way, e.g. kNoPort + "; marl.localhost did not resolve:
// boom".
TEST(LinkChoice, FailedAliasCheckFallsBackToTheDirectLinkWithBothReasons) {
  const struct {
    PrettyUrlError error;
  } cases[] = {{PrettyUrlError::misconfigured("marl.localhost did not resolve to loopback")},
               {PrettyUrlError::unavailable("marl.localhost did not resolve: boom")}};
  for (const auto& c : cases) {
    const auto resolver = resolver_with(std::unexpected(c.error));
    const PrettyUrl url = resolver.resolve_url(9899, "tok", kDirect);
    EXPECT_EQ(url.url, kDirect);
    EXPECT_EQ(url.mode, LinkMode::DirectLoopback);
    EXPECT_EQ(url.provider, LinkProvider::DirectLoopback);
    EXPECT_EQ(url.fallback_reason, std::string(kNoPort) + "; " + c.error.message);
  }
}

// The no-port link succeeds first, so the verifier is never asked and calls stays 0.
TEST(LinkChoice, NoPortLinkWinsWithoutAskingTheVerifier) {
  int calls = 0;
  const pl::PrettyLinkResolver<LinkingNoPortProvider, FixedVerifier> resolver(LinkingNoPortProvider{},
                                                                             FixedVerifier({}, &calls));
  const PrettyUrl url = resolver.resolve_url(9898, "x", kDirect);
  EXPECT_EQ(url.url, "http://marl.localhost/d/x");
  EXPECT_EQ(url.provider, LinkProvider::PortlessCompatibility);
  EXPECT_EQ(calls, 0);
}

// "/" becomes %2F and a space %20; with a nullopt reason the URL carries none.
TEST(LinkChoice, TheAliasLinkEncodesTheToken) {
  const PrettyUrl url = PrettyUrl::host_alias(1, "a/b c", std::nullopt);
  EXPECT_EQ(url.url, "http://marl.localhost:1/d/a%2Fb%20c");
  EXPECT_FALSE(url.fallback_reason);
}

// The real resolver on this machine: whichever way the alias host resolves,
// the printed link and its reason follow from it.
TEST(LinkChoice, SystemResolverMatchesTheSystemLookup) {
  // The outcome depends on this machine's resolver, so either branch is accepted as long as it
  // agrees with the lookup.
  const auto resolver = agent_bridge::local_proxy::pretty_link_resolver();
  const PrettyUrl url = resolver.resolve_url(9898, "tok", kDirect);

  addrinfo hints{};
  // SOCK_STREAM keeps the lookup from listing each address once per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int code = ::getaddrinfo("marl.localhost", "9898", &hints, &found);
  if (code != 0) {
    EXPECT_EQ(url.url, kDirect);
    // Built from gai_strerror(code), so the expected reason matches whichever failure the lookup
    // reports.
    EXPECT_EQ(url.fallback_reason, std::string(kNoPort) + "; marl.localhost did not resolve: " +
                                       "failed to lookup address information: " + ::gai_strerror(code));
    return;
  }
  std::vector<sockaddr_storage> addresses;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    sockaddr_storage s{};
    // Copies ai_addrlen bytes; sockaddr_storage is large enough for any address family.
    std::memcpy(&s, a->ai_addr, a->ai_addrlen);
    addresses.push_back(s);
  }
  ::freeaddrinfo(found);
  // The same check the resolver applies decides which result is expected.
  if (pl::check_alias_addresses(addresses)) {
    EXPECT_EQ(url.url, "http://marl.localhost:9898/d/tok");
  } else {
    EXPECT_EQ(url.fallback_reason, std::string(kNoPort) + "; marl.localhost did not resolve to loopback");
  }
}

// Tries IPv4 first, then IPv6, filling only the family and address with the port left zero;
// unparseable text records a failure and returns zeroed storage.
sockaddr_storage address(const char* text) {
  sockaddr_storage s{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&s);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&s);
  if (::inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
  } else if (::inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
  } else {
    ADD_FAILURE() << "not an address: " << text;
  }
  return s;
}

TEST(AliasAddresses, OneLoopbackAddressIsEnough) {
  const struct {
    std::vector<const char*> addresses;
    bool loopback;
  } cases[] = {
      {{"127.0.0.1"}, true},
      {{"127.200.3.4"}, true},
      {{"192.0.2.1", "::1"}, true},
      {{"::1", "192.0.2.1"}, true},
      {{"192.0.2.1"}, false},
      {{"::ffff:127.0.0.1"}, false},
      {{"::2", "128.0.0.1", "126.255.255.255"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    std::vector<sockaddr_storage> list;
    for (const char* a : c.addresses) list.push_back(address(a));
    const auto result = pl::check_alias_addresses(list);
    // The first address labels the failing case.
    EXPECT_EQ(result.has_value(), c.loopback) << (c.addresses.empty() ? "(none)" : c.addresses[0]);
    if (!result) {
      EXPECT_EQ(result.error().kind, PrettyUrlError::Kind::Misconfigured);
      EXPECT_EQ(result.error().to_string(), "marl.localhost did not resolve to loopback");
    }
  }
}

// A-Z, a-z, 0-9 and - . _ ~ are kept; every other byte becomes %XX in upper-case hex, so the two
// UTF-8 bytes of é give %C3%A9 and an embedded NUL gives %00.
TEST(TokenEncoding, KeepsUnreservedCharactersAndEscapesTheRest) {
  const struct {
    std::string token;
    std::string encoded;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a/b c", "a%2Fb%20c"},
      {"%", "%25"},
      {"\xC3\xA9", "%C3%A9"},
      {std::string("a\0b", 3), "a%00b"},
  };
  for (const auto& c : cases) EXPECT_EQ(pl::encode_document_token(c.token), c.encoded) << c.token;
}

// NoPortHttp maps to Ready with proxy Ready, while HostAlias and DirectLoopback map to Fallback
// with proxy Unavailable; trust is Unavailable in every case, and the timestamp and fallback
// reason are copied over.
TEST(LocalLinksRecord, FromResolutionPerMode) {
  const struct {
    PrettyUrl url;
    pl::LocalLinksState state;
    pl::LocalProxyState proxy;
    const char* message;
  } cases[] = {
      {PrettyUrl{"u", "r0", LinkMode::NoPortHttp, LinkProvider::PortlessCompatibility}, pl::LocalLinksState::Ready,
       pl::LocalProxyState::Ready, "Uses Marl no-port local links."},
      {PrettyUrl::host_alias(9898, "t", "r1"), pl::LocalLinksState::Fallback, pl::LocalProxyState::Unavailable,
       "Uses marl.localhost with the active bridge port."},
      {PrettyUrl::direct("d", "r2"), pl::LocalLinksState::Fallback, pl::LocalProxyState::Unavailable,
       "Uses direct local loopback links."},
  };
  for (const auto& c : cases) {
    const auto record = pl::LocalLinksRecord::from_resolution(c.url, 42);
    EXPECT_EQ(record.state, c.state);
    EXPECT_EQ(record.selected_mode, c.url.mode);
    EXPECT_EQ(record.provider, c.url.provider);
    EXPECT_EQ(record.proxy, c.proxy);
    EXPECT_EQ(record.trust, pl::LocalTrustState::Unavailable);
    EXPECT_EQ(record.updated_at, 42u);
    EXPECT_EQ(record.fallback_reason, c.url.fallback_reason);
    EXPECT_EQ(record.message, c.message);
  }
  const auto undated = pl::LocalLinksRecord::from_resolution(PrettyUrl::direct("d", std::nullopt), std::nullopt);
  EXPECT_FALSE(undated.updated_at);
  // A missing timestamp is written as an explicit "updatedAt":null rather than left out.
  EXPECT_NE(json::to_compact(undated).find("\"updatedAt\":null"), std::string::npos);
}

TEST(LocalLinksRecord, EqualityCoversEveryField) {
  const auto base = pl::LocalLinksRecord::from_resolution(PrettyUrl::direct("d", "r"), 1);
  // The URL string is not part of the record, so records that differ only in URL compare equal.
  EXPECT_EQ(base, pl::LocalLinksRecord::from_resolution(PrettyUrl::direct("other", "r"), 1));
  EXPECT_NE(base, pl::LocalLinksRecord::from_resolution(PrettyUrl::direct("d", "r"), 2));
  EXPECT_NE(base, pl::LocalLinksRecord::from_resolution(PrettyUrl::direct("d", std::nullopt), 1));
  auto changed = base;
  changed.message = std::nullopt;
  EXPECT_NE(base, changed);
  // default_record equals a value-initialised record.
  EXPECT_EQ(pl::LocalLinksRecord::default_record(), pl::LocalLinksRecord{});
}

// Each display name is the enumerator's own spelling.
TEST(LinkNames, DisplayAndJsonNames) {
  // Every value's name in the doctor report, byte for byte.
  const std::pair<LinkMode, std::string_view> modes[] = {{LinkMode::NoPortHttp, "NoPortHttp"},
                                                         {LinkMode::HostAlias, "HostAlias"},
                                                         {LinkMode::DirectLoopback, "DirectLoopback"}};
  for (const auto& [mode, name] : modes) EXPECT_EQ(json::display_name(mode), name);
  const std::pair<LinkProvider, std::string_view> providers[] = {
      {LinkProvider::MarlManaged, "MarlManaged"},
      {LinkProvider::PortlessCompatibility, "PortlessCompatibility"},
      {LinkProvider::DirectLoopback, "DirectLoopback"}};
  for (const auto& [provider, name] : providers) EXPECT_EQ(json::display_name(provider), name);
  using Links = pl::LocalLinksState;
  const std::pair<Links, std::string_view> links[] = {{Links::Ready, "Ready"},
                                                      {Links::Fallback, "Fallback"},
                                                      {Links::ActionNeeded, "ActionNeeded"},
                                                      {Links::Unavailable, "Unavailable"},
                                                      {Links::Disabled, "Disabled"}};
  for (const auto& [state, name] : links) EXPECT_EQ(json::display_name(state), name);
  using Proxy = pl::LocalProxyState;
  const std::pair<Proxy, std::string_view> proxies[] = {{Proxy::Unknown, "Unknown"},
                                                        {Proxy::Ready, "Ready"},
                                                        {Proxy::NeedsUserAction, "NeedsUserAction"},
                                                        {Proxy::Unavailable, "Unavailable"},
                                                        {Proxy::Conflict, "Conflict"}};
  for (const auto& [state, name] : proxies) EXPECT_EQ(json::display_name(state), name);
  using Trust = pl::LocalTrustState;
  const std::pair<Trust, std::string_view> trusts[] = {{Trust::Unknown, "Unknown"},
                                                       {Trust::Trusted, "Trusted"},
                                                       {Trust::NeedsUserAction, "NeedsUserAction"},
                                                       {Trust::Unavailable, "Unavailable"}};
  for (const auto& [state, name] : trusts) EXPECT_EQ(json::display_name(state), name);
  // The older spelling reads, and is written back in the current one.
  auto mode = json::from_text<LinkMode>("\"noPortHttps\"");
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode, LinkMode::NoPortHttp);
  EXPECT_EQ(json::to_compact(*mode), "\"noPortHttp\"");
}

}  // namespace
