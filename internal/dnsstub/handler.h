// The loopback DNS stub's answers: names the rules proxy get their virtual address, blocked names
// do not exist, and every other query goes to the upstream resolver unchanged.
//
// Handle runs on the event loop as a coroutine; only a DIRECT query waits, for its forwarding.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/rules/rules.h"
#include "internal/virtualip/virtualip.h"

namespace tovik::dnsstub {

inline constexpr std::size_t kMaxMessageSize = 4096;
inline constexpr std::uint32_t kProxyAnswerTTL = 30;

inline const base::Error kErrInvalidQueryLength{"dnsstub: invalid query length"};

using Bytes = std::vector<std::uint8_t>;
// Sends one query to the upstream and returns its reply.
using Exchange = std::function<asio::awaitable<base::Result<Bytes>>(std::span<const std::uint8_t>)>;

struct Response {
  Bytes bytes;
  // Empty where no decision was made.
  rules::Decision decision;
};

class Handler {
 public:
  // Every query is decided on the manager's current rule set.
  std::shared_ptr<rules::Manager> rules;
  // The upstream resolver as host:port ("1.1.1.1:53", "[2606:4700::1111]:53", "dns.example:53").
  std::string upstream;
  std::shared_ptr<virtualip::Map> mappings;
  // When set and it answers false for the deciding rule's ID, a PROXY name is treated as DIRECT.
  std::function<bool(std::string_view rule_id)> allow_proxy;
  // Where a new lease is written (it flushes the ledger to disk); when empty, on the caller's
  // executor. Names that hold a lease never leave the caller's executor.
  asio::any_io_executor lease_executor;

  // The response to one query, or an error when none is to be sent (too short or too long,
  // unparsable, or a response that cannot be packed).
  asio::awaitable<base::Result<Response>> Handle(std::span<const std::uint8_t> query);

  // Forwarding goes only through this; NewHandlerWithMap sets it to `forward` to Upstream.
  Exchange exchange;
};

// One query to the upstream on a new UDP socket connected to it, so that only the upstream can
// answer; 3 seconds for setting it up and 3 for the exchange. The reply must carry the query's ID
// and be a response.
asio::awaitable<base::Result<Bytes>> Forward(std::string upstream,
                                             std::span<const std::uint8_t> query);

// All three are required, and the map must have adopted exactly the manager's current rule set.
base::Result<std::shared_ptr<Handler>> NewHandlerWithMap(std::shared_ptr<rules::Manager> rules,
                                                         std::string upstream,
                                                         std::shared_ptr<virtualip::Map> mappings);

}  // namespace tovik::dnsstub
