// A second bridge process for the ownership tests. It prints one line that
// tells the test what it did, then keeps serving until its standard input
// reaches end of file (the test closes it, or the test itself went away) or
// a signal ends it.
//
//   bridge_test_helper serve <app-data-dir> <port> <owner-kind> <build-version>
//     Starts a bridge on 127.0.0.1:<port> owned as described and prints
//     "serving <port> <pid>", or "taken" / "error <text>".
//   bridge_test_helper serve
//     Only waits, as a process that looks like a background helper (run it
//     through a link named marl-bridge).
//   bridge_test_helper idle
//     Only waits, the same, under another command.
//   bridge_test_helper claim <app-data-dir> <preferred-port> [<fallback-port>...]
//     Waits for one line on standard input (so that two helpers can be
//     started together), claims the bridge as a background helper and prints
//     "claimed <port>", "owned <port>" or "error <text>".
//   bridge_test_helper exit <app-data-dir>
//     Starts a bridge on a port the system picks and, once it has answered,
//     stops it and starts another, and calls exit() at once, the second
//     one's handle still held: the exit handlers run while the server
//     threads are at work. Exits with 0, unless what they use was
//     destroyed under them (a sanitizer's report ends the process then).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "bridge/http/assets.h"
#include "bridge/startup/binding.h"
#include "bridge/startup/bridge.h"
#include "bridge/startup/config.h"
#include "bridge/ownership/claim.h"
#include "bridge/runtime/runtime.h"

namespace {

void say(const std::string& line) {
  std::cout << line << std::endl;
}

// Ends the process once standard input is closed. Leaving without running
// destructors keeps the exit clear of the runtime's worker threads.
[[noreturn]] void serve_until_end_of_input() {
  char buffer[64];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  std::_Exit(0);
}

std::uint16_t port_of(const char* text) { return static_cast<std::uint16_t>(std::strtoul(text, nullptr, 10)); }

std::optional<bridge::runtime::BridgeOwnerKind> owner_kind_of(const std::string& text) {
  using bridge::runtime::BridgeOwnerKind;
  if (text == "app") return BridgeOwnerKind::App;
  if (text == "backgroundHelper") return BridgeOwnerKind::BackgroundHelper;
  if (text == "appOpenCompatibility") return BridgeOwnerKind::AppOpenCompatibility;
  return std::nullopt;
}

int serve(int argc, char** argv) {
  if (argc == 2) serve_until_end_of_input();
  if (argc != 6) return 64;
  const std::string app_data_dir = argv[2];
  auto kind = owner_kind_of(argv[4]);
  if (!kind) return 64;
  bridge::BridgeConfig config;
  config.preferred_port = port_of(argv[3]);
  config.secondary_address.reset();
  auto bound = bridge::try_bind_preferred(config);
  if (!bound) {
    say("error " + bound.error().to_string());
    return 1;
  }
  if (!*bound) {
    say("taken");
    return 1;
  }
  auto assets = std::make_shared<bridge::http::DirectoryBridgeAssetProvider>(app_data_dir);
  auto handle = bridge::serve_on_listeners(std::move(**bound), app_data_dir, assets,
                                           bridge::runtime::BridgeRuntimeMetadata{*kind, "Test bridge", argv[5]});
  if (!handle) {
    say("error " + handle.error().to_string());
    return 1;
  }
  say("serving " + std::to_string(handle->record.port) + " " + std::to_string(::getpid()));
  serve_until_end_of_input();
}

int claim(int argc, char** argv) {
  if (argc < 4) return 64;
  const std::string app_data_dir = argv[2];
  bridge::BridgeConfig config;
  config.preferred_port = port_of(argv[3]);
  config.fallback_ports.clear();
  for (int i = 4; i < argc; ++i) config.fallback_ports.push_back(port_of(argv[i]));
  config.secondary_address.reset();

  std::string go;
  std::getline(std::cin, go);
  auto assets = std::make_shared<bridge::http::DirectoryBridgeAssetProvider>(app_data_dir);
  auto claimed = bridge::ownership::try_claim_ownership(app_data_dir, config, assets,
                                                        bridge::runtime::background_helper_metadata());
  if (!claimed) {
    say("error " + claimed.error().to_string());
    return 1;
  }
  std::optional<bridge::BridgeHandle> handle;
  if (auto* won = std::get_if<bridge::ownership::Claimed>(&*claimed)) {
    say("claimed " + std::to_string(won->handle.record.port));
    handle = std::move(won->handle);
  } else {
    say("owned " + std::to_string(std::get<bridge::ownership::AlreadyOwned>(*claimed).record.port));
  }
  serve_until_end_of_input();
}

int start_then_exit(int argc, char** argv) {
  if (argc != 3) return 64;
  const std::string app_data_dir = argv[2];
  bridge::BridgeConfig config;
  config.preferred_port = 0;
  config.fallback_ports.clear();
  config.secondary_address.reset();
  auto assets = std::make_shared<bridge::http::DirectoryBridgeAssetProvider>(app_data_dir);
  const auto start = [&]() -> std::optional<bridge::BridgeHandle> {
    auto bound = bridge::try_bind_preferred(config);
    if (!bound || !*bound) return std::nullopt;
    auto handle = bridge::serve_on_listeners(std::move(**bound), app_data_dir, assets,
                                             bridge::runtime::background_helper_metadata());
    if (!handle) return std::nullopt;
    return std::move(*handle);
  };
  // A bridge that has served and is stopped, keeping the server threads
  // busy with its end while the next one starts.
  {
    auto first = start();
    if (!first) return 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(first->record.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 1;
    const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    char answer[16];
    if (::write(fd, request.data(), request.size()) < 0 || ::read(fd, answer, sizeof answer) <= 0) return 1;
    ::close(fd);
  }
  auto second = start();
  if (!second) return 1;
  std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) return 64;
  const std::string command = argv[1];
  if (command == "serve") return serve(argc, argv);
  if (command == "claim") return claim(argc, argv);
  if (command == "idle" && argc == 2) serve_until_end_of_input();
  if (command == "exit") return start_then_exit(argc, argv);
  return 64;
}
