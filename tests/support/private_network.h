// Every test program moves into a network namespace of its own before its
// tests run, so the bridges its tests start (and the port 9898 the product
// prefers) never meet a bridge the user runs, nor each other when tests run
// side by side.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// Enters a fresh network namespace with its loopback interface up: directly
// when the process may (root), else inside a user namespace that maps only
// the caller's own ids and then gives up its capabilities, so files and
// permissions look as they do outside. False when neither is possible; the
// process then stays on the machine's network.
bool enter_private_network();

// Whether enter_private_network succeeded in this process. Tests that bind
// the real port 9898 skip when it did not.
bool in_private_network();

// Runs `body` on a thread of its own in a network namespace of its own, so
// that a test can shape the network (no IPv6 loopback, a narrow range of
// ports the system chooses from) without touching the rest of the process.
// Each setting is a path under /proc/sys/net and the text written there,
// before the loopback interface is brought up. False, without running
// `body`, where such a namespace cannot be made.
bool run_in_network_of_its_own(const std::vector<std::pair<std::string, std::string>>& settings,
                               const std::function<void()>& body);

inline constexpr const char* kNeedsOwnNetwork = "shapes a network namespace of its own, which needs root";

inline constexpr const char* kNeedsPrivateNetwork =
    "binds the real port 9898, so it runs only in a private network namespace (as root, or with user namespaces)";

}  // namespace test_support
