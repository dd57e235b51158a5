// The bridge's application behind the server: each request bound to a route
// of the bridge's router and answered by its handler.
#pragma once

#include <memory>

#include "bridge/http/application.h"
#include "bridge/http/state.h"

namespace bridge::http {

// The bridge's routes, serving `state`.
std::shared_ptr<const Application> routed_application(BridgeHttpState state);

}  // namespace bridge::http
