// Which browser link the url command prints, and the record of that choice
// that the settings file keeps under "localLinks".
//
// A link without a port needs a no-port provider; failing that, a link on the
// alias host with the bridge's port works whenever the alias host resolves to
// a loopback address; the direct loopback link is the last resort. Every
// failed step becomes part of the link's fallback reason, so the choice
// itself never fails.
#pragma once

#include <sys/socket.h>

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/record.h"

namespace agent_bridge::pretty_links {

enum class LinkMode : std::uint8_t { NoPortHttp, HostAlias, DirectLoopback };
enum class LinkProvider : std::uint8_t { MarlManaged, PortlessCompatibility, DirectLoopback };
enum class LocalLinksState : std::uint8_t { Ready, Fallback, ActionNeeded, Unavailable, Disabled };
enum class LocalProxyState : std::uint8_t { Unknown, Ready, NeedsUserAction, Unavailable, Conflict };
enum class LocalTrustState : std::uint8_t { Unknown, Trusted, NeedsUserAction, Unavailable };

inline constexpr std::string_view kNoPortUnavailableMessage = "Marl no-port local links are not configured yet.";
inline constexpr std::string_view kDefaultLocalLinksMessage = "Marl local links use the best available local URL.";

// A resolved link; never stored, only printed and summarised.
struct PrettyUrl {
  std::string url;
  std::optional<std::string> fallback_reason;
  LinkMode mode = LinkMode::DirectLoopback;
  LinkProvider provider = LinkProvider::DirectLoopback;

  // "http://<alias host>:<port>/d/<encoded token>".
  static PrettyUrl host_alias(std::uint16_t port, std::string_view token, std::optional<std::string> reason);
  // The bridge's own link, unchanged.
  static PrettyUrl direct(std::string url, std::optional<std::string> reason);

  bool operator==(const PrettyUrl&) const = default;
};

struct PrettyUrlError {
  enum class Kind { Unavailable, Misconfigured };
  Kind kind = Kind::Unavailable;
  std::string message;

  static PrettyUrlError unavailable(std::string message) { return {Kind::Unavailable, std::move(message)}; }
  static PrettyUrlError misconfigured(std::string message) { return {Kind::Misconfigured, std::move(message)}; }
  // The display text: the message alone, whatever the kind.
  const std::string& to_string() const { return message; }
};

// Which kind of link is in use and why. A value-initialised record is the
// default record (no settings file, or no "localLinks" in it).
struct LocalLinksRecord {
  LocalLinksState state = LocalLinksState::Fallback;
  LinkMode selected_mode = LinkMode::DirectLoopback;
  LinkProvider provider = LinkProvider::DirectLoopback;
  LocalProxyState proxy = LocalProxyState::Unknown;
  LocalTrustState trust = LocalTrustState::Unknown;
  std::optional<std::uint64_t> updated_at;
  std::optional<std::string> fallback_reason;
  std::optional<std::string> message = std::string(kDefaultLocalLinksMessage);

  static LocalLinksRecord default_record() { return LocalLinksRecord{}; }
  static LocalLinksRecord from_resolution(const PrettyUrl& url, std::optional<std::uint64_t> updated_at);

  bool operator==(const LocalLinksRecord&) const = default;
};

// ---- the three parts of the link choice --------------------------------

class PrettyUrlProvider {
 public:
  virtual ~PrettyUrlProvider() = default;
  virtual PrettyUrl resolve_url(std::uint16_t port, std::string_view token, std::string_view direct_url) const = 0;
};

class NoPortUrlProvider {
 public:
  virtual ~NoPortUrlProvider() = default;
  virtual std::expected<PrettyUrl, PrettyUrlError> ensure_no_port_url() const = 0;
};

class HostAliasVerifier {
 public:
  virtual ~HostAliasVerifier() = default;
  virtual std::expected<void, PrettyUrlError> verify_host_alias(std::uint16_t port) const = 0;
};

// The no-port provider of this build: no such links exist yet.
class UnavailableNoPortProvider final : public NoPortUrlProvider {
 public:
  explicit UnavailableNoPortProvider(std::string message) : message_(std::move(message)) {}
  std::expected<PrettyUrl, PrettyUrlError> ensure_no_port_url() const override;

 private:
  std::string message_;
};

// Asks the system resolver whether the alias host names this machine.
class SystemHostAliasVerifier final : public HostAliasVerifier {
 public:
  std::expected<void, PrettyUrlError> verify_host_alias(std::uint16_t port) const override;
};

// The outcome of the alias-host check for addresses in resolver order: fine
// at the first loopback address (127.0.0.0/8, or exactly ::1), else
// Misconfigured. Entries of other families are not loopback.
std::expected<void, PrettyUrlError> check_alias_addresses(const std::vector<sockaddr_storage>& addresses);

template <std::derived_from<NoPortUrlProvider> NoPort, std::derived_from<HostAliasVerifier> Verifier>
class PrettyLinkResolver final : public PrettyUrlProvider {
 public:
  PrettyLinkResolver(NoPort no_port, Verifier verifier) : no_port_(std::move(no_port)), verifier_(std::move(verifier)) {}

  PrettyUrl resolve_url(std::uint16_t port, std::string_view token, std::string_view direct_url) const override {
    auto no_port = no_port_.ensure_no_port_url();
    if (no_port) return std::move(*no_port);
    std::string first_reason = no_port.error().to_string();
    auto verified = verifier_.verify_host_alias(port);
    if (verified) return PrettyUrl::host_alias(port, token, std::move(first_reason));
    return PrettyUrl::direct(std::string(direct_url), first_reason + "; " + verified.error().to_string());
  }

 private:
  NoPort no_port_;
  Verifier verifier_;
};

using SystemPrettyLinkResolver = PrettyLinkResolver<UnavailableNoPortProvider, SystemHostAliasVerifier>;

// Percent-encodes every byte but ASCII letters, digits and "-._~".
std::string encode_document_token(std::string_view token);

}  // namespace agent_bridge::pretty_links

template <>
struct json::EnumTraits<agent_bridge::pretty_links::LinkMode> {
  using E = agent_bridge::pretty_links::LinkMode;
  static constexpr std::string_view name = "LinkMode";
  // "noPortHttps" is an older spelling: it still reads, and writes back as
  // the first name listed for its value.
  static constexpr std::array<std::pair<E, std::string_view>, 4> names{{{E::NoPortHttp, "noPortHttp"},
                                                                        {E::NoPortHttp, "noPortHttps"},
                                                                        {E::HostAlias, "hostAlias"},
                                                                        {E::DirectLoopback, "directLoopback"}}};
};

template <>
struct json::EnumTraits<agent_bridge::pretty_links::LinkProvider> {
  using E = agent_bridge::pretty_links::LinkProvider;
  static constexpr std::string_view name = "LinkProvider";
  static constexpr std::array<std::pair<E, std::string_view>, 3> names{
      {{E::MarlManaged, "marlManaged"}, {E::PortlessCompatibility, "portlessCompatibility"},
       {E::DirectLoopback, "directLoopback"}}};
};

template <>
struct json::EnumTraits<agent_bridge::pretty_links::LocalLinksState> {
  using E = agent_bridge::pretty_links::LocalLinksState;
  static constexpr std::string_view name = "LocalLinksState";
  static constexpr std::array<std::pair<E, std::string_view>, 5> names{{{E::Ready, "ready"},
                                                                        {E::Fallback, "fallback"},
                                                                        {E::ActionNeeded, "actionNeeded"},
                                                                        {E::Unavailable, "unavailable"},
                                                                        {E::Disabled, "disabled"}}};
};

template <>
struct json::EnumTraits<agent_bridge::pretty_links::LocalProxyState> {
  using E = agent_bridge::pretty_links::LocalProxyState;
  static constexpr std::string_view name = "LocalProxyState";
  static constexpr std::array<std::pair<E, std::string_view>, 5> names{{{E::Unknown, "unknown"},
                                                                        {E::Ready, "ready"},
                                                                        {E::NeedsUserAction, "needsUserAction"},
                                                                        {E::Unavailable, "unavailable"},
                                                                        {E::Conflict, "conflict"}}};
};

template <>
struct json::EnumTraits<agent_bridge::pretty_links::LocalTrustState> {
  using E = agent_bridge::pretty_links::LocalTrustState;
  static constexpr std::string_view name = "LocalTrustState";
  static constexpr std::array<std::pair<E, std::string_view>, 4> names{{{E::Unknown, "unknown"},
                                                                        {E::Trusted, "trusted"},
                                                                        {E::NeedsUserAction, "needsUserAction"},
                                                                        {E::Unavailable, "unavailable"}}};
};

template <>
struct json::RecordTraits<agent_bridge::pretty_links::LocalLinksRecord> {
  using R = agent_bridge::pretty_links::LocalLinksRecord;
  static constexpr std::string_view name = "LocalLinksRecord";
  static constexpr auto fields = std::make_tuple(
      json::required("state", &R::state), json::required("selectedMode", &R::selected_mode),
      json::required("provider", &R::provider), json::required("proxy", &R::proxy),
      json::required("trust", &R::trust), json::defaulted("updatedAt", &R::updated_at),
      json::defaulted("fallbackReason", &R::fallback_reason), json::defaulted("message", &R::message));
};
