// The service's side of the loopback DNS stub: the check of its listen address and the loop that
// serves its socket.
#pragma once

#include <asio.hpp>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/dnsstub/handler.h"

namespace tovik::core {

// The -dns-listen text unchanged when it is a loopback IPv4 address in dotted decimal and a port
// from 1 to 65535; host names and IPv6 are refused.
base::Result<std::string> LoopbackDNS(std::string_view listen);

// Answers the socket's queries one after another until `ctx` ends, waiting at most a second for
// each datagram so that the end is seen. A query the handler refuses is logged and left
// unanswered; only a failure of the socket itself is returned.
asio::awaitable<base::Status> ServeDNS(const base::Context& ctx, asio::ip::udp::socket& conn,
                                       dnsstub::Handler& handler);

}  // namespace tovik::core
