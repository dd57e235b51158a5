/*
 * Builds and summarises browser links for the url command and checks the alias host through the
 * system resolver. encode_document_token and PrettyUrl::host_alias make the alias link, and
 * from_resolution turns a chosen link into the settings record. verify_host_alias gathers resolver
 * addresses for check_alias_addresses to judge. The no-port provider here always fails with its
 * stored message, so SystemPrettyLinkResolver chooses only between the alias link and the direct
 * link.
 */
#include "agent_bridge/pretty_links.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/constants.h"
#include "common/io_error.h"

namespace agent_bridge::pretty_links {

std::string encode_document_token(std::string_view token) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Reserving the token's size is only a lower bound, since each escaped byte takes three
  // characters.
  out.reserve(token.size());
  for (const char c : token) {
    const auto byte = static_cast<unsigned char>(c);
    const bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                      byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (kept) {
      out.push_back(c);
    } else {
      out.push_back('%');
      // Example: a space (0x20) becomes %20 and byte 0xC3 becomes %C3, upper-case hex from the
      // high nibble, then the low.
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

PrettyUrl PrettyUrl::host_alias(std::uint16_t port, std::string_view token, std::optional<std::string> reason) {
  std::string url = "http://" + std::string(common::kAliasHost) + ":" + std::to_string(port) + "/d/" +
                    encode_document_token(token);
  return PrettyUrl{std::move(url), std::move(reason), LinkMode::HostAlias, LinkProvider::MarlManaged};
}

PrettyUrl PrettyUrl::direct(std::string url, std::optional<std::string> reason) {
  return PrettyUrl{std::move(url), std::move(reason), LinkMode::DirectLoopback, LinkProvider::DirectLoopback};
}

LocalLinksRecord LocalLinksRecord::from_resolution(const PrettyUrl& url, std::optional<std::uint64_t> updated_at) {
  LocalLinksRecord record;
  // Only a no-port link counts as Ready with a ready proxy; alias and direct links both record
  // Fallback and an unavailable proxy, and trust is recorded as unavailable for every mode.
  const bool no_port = url.mode == LinkMode::NoPortHttp;
  record.state = no_port ? LocalLinksState::Ready : LocalLinksState::Fallback;
  record.selected_mode = url.mode;
  record.provider = url.provider;
  record.proxy = no_port ? LocalProxyState::Ready : LocalProxyState::Unavailable;
  record.trust = LocalTrustState::Unavailable;
  record.updated_at = updated_at;
  record.fallback_reason = url.fallback_reason;
  switch (url.mode) {
    case LinkMode::NoPortHttp:
      record.message = "Uses Marl no-port local links.";
      break;
    case LinkMode::HostAlias:
      record.message = "Uses " + std::string(common::kAliasHost) + " with the active bridge port.";
      break;
    case LinkMode::DirectLoopback:
      record.message = "Uses direct local loopback links.";
      break;
  }
  return record;
}

std::expected<PrettyUrl, PrettyUrlError> UnavailableNoPortProvider::ensure_no_port_url() const {
  // Always fails with the Unavailable kind and the message given at construction, which becomes
  // the first part of the resolver's fallback reason.
  return std::unexpected(PrettyUrlError::unavailable(message_));
}

namespace {

bool is_loopback(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  if (address.ss_family == AF_INET6) {
    // Only ::1 itself: an IPv4-mapped 127.x address is not the loopback
    // interface as far as IPv6 is concerned.
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    return std::memcmp(&v6.sin6_addr, &in6addr_loopback, sizeof(in6_addr)) == 0;
  }
  return false;
}

// The resolver's failure as text, worded like other lookup failures of
// this program.
std::string lookup_error_text(int code, int saved_errno) {
  // EAI_SYSTEM means the cause is in errno, so it is reported through the OS error text instead of
  // gai_strerror.
  if (code == EAI_SYSTEM) return common::IoError::from_os(saved_errno).to_string();
  return std::string("failed to lookup address information: ") + ::gai_strerror(code);
}

}  // namespace

std::expected<void, PrettyUrlError> check_alias_addresses(const std::vector<sockaddr_storage>& addresses) {
  for (const auto& address : addresses) {
    // One loopback address is enough even if the others are not; an empty list ends as
    // Misconfigured.
    if (is_loopback(address)) return {};
  }
  return std::unexpected(PrettyUrlError::misconfigured(std::string(common::kAliasHost) + " did not resolve to loopback"));
}

std::expected<void, PrettyUrlError> SystemHostAliasVerifier::verify_host_alias(std::uint16_t port) const {
  addrinfo hints{};
  // Both address families are asked for; the stream socket type keeps the resolver from listing
  // each address once per socket type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string host(common::kAliasHost);
  const std::string service = std::to_string(port);
  // Cleared before the call so the saved value reflects only this lookup.
  errno = 0;
  const int code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  // Taken at once: building the message allocates, which may touch errno.
  const int saved_errno = errno;
  // A lookup failure is Unavailable, distinct from the Misconfigured result of resolving only to
  // non-loopback addresses.
  if (code != 0) {
    return std::unexpected(
        PrettyUrlError::unavailable(host + " did not resolve: " + lookup_error_text(code, saved_errno)));
  }
  // Owned only after success: on failure getaddrinfo gives back no list to free.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  std::vector<sockaddr_storage> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    sockaddr_storage address{};
    // Entries with no address, or longer than sockaddr_storage, are skipped; copying into owned
    // storage keeps the addresses valid after the list is freed.
    if (entry->ai_addr != nullptr && entry->ai_addrlen <= sizeof address) {
      std::memcpy(&address, entry->ai_addr, entry->ai_addrlen);
      addresses.push_back(address);
    }
  }
  return check_alias_addresses(addresses);
}

}  // namespace agent_bridge::pretty_links
