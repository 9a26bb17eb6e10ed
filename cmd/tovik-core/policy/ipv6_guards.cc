/*
 * Finds the IPv6 addresses by which selected names could be reached and collects them per name as
 * /128 guards. WidenGuards calls InspectKnownIPv6 for each name, which joins the resolver cache,
 * read through the dscacheutil tool, with a live AAAA query; DiscoverGuards is the same path with
 * no earlier guards. A failed cache inspection ends the whole discovery, whereas a failed live
 * query just adds nothing. Both system accesses come in through GuardAccess, and both stop waiting
 * when their context ends.
 */
#include "cmd/tovik-core/policy/ipv6_guards.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <random>
#include <set>

#include "cmd/tovik-core/policy/abandon.h"
#include "internal/base/files.h"
#include "internal/darwinnet/text.h"
#include "internal/dnsstub/message.h"

namespace tovik::core {
namespace {

// The length field of a UDP header has 16 bits, so a buffer of this size holds any datagram and
// recv cuts none short.
constexpr std::size_t kMaxAnswerBytes = 65535;

base::Error SysError(std::string_view what) {
  return base::Error::Sys(errno, fmt::format("aaaa query: {}", what));
}

// The canonical name in DNS wire form; labels of a canonical name are 1 to 63 bytes.
dnsstub::Name WireName(std::string_view name) {
  // Each label is written as a length byte and its text, and a zero byte ends the name: "a.bc"
  // becomes 1 'a' 2 'b' 'c' 0. The name must not be empty or end in a dot, since an empty label
  // would write that closing zero too early.
  dnsstub::Name wire;
  std::size_t at = 0;
  while (at <= name.size()) {
    // After the last dot find returns npos, and min turns it into the end of the name.
    const std::size_t dot = std::min(name.find('.', at), name.size());
    wire.wire.push_back(static_cast<std::uint8_t>(dot - at));
    wire.wire.insert(wire.wire.end(), name.begin() + at, name.begin() + dot);
    at = dot + 1;
  }
  wire.wire.push_back(0);
  return wire;
}

base::Result<std::vector<std::uint8_t>> AAAAQuery(std::uint16_t id, std::string_view name) {
  return dnsstub::Pack(
      {.id = id, .recursion_desired = true},
      {{.name = WireName(name), .type = dnsstub::kTypeAAAA, .qclass = dnsstub::kClassIN}}, {});
}

std::vector<base::IPAddr> AAAAAnswers(const dnsstub::Message& reply) {
  std::vector<base::IPAddr> addresses;
  for (const dnsstub::Record& record : reply.answers) {
    // Other record types, such as the CNAMEs ahead of the addresses, are passed over. The owner
    // name is not compared, so an address reached through an alias counts. The size check must
    // stay, because the copy below fills an array of exactly 16 bytes.
    if (record.type != dnsstub::kTypeAAAA || record.rclass != dnsstub::kClassIN ||
        record.data.size() != 16) {
      continue;
    }
    std::array<std::uint8_t, 16> bytes;
    std::ranges::copy(record.data, bytes.begin());
    addresses.push_back(base::IPAddr::V6(bytes));
  }
  return addresses;
}

// Waits until `socket` can be read (true), or the context ends or the limit passes (false).
base::Result<bool> Readable(int socket, int woken, base::Context::Clock::time_point limit) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(limit - base::Context::Clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[] = {{.fd = socket, .events = POLLIN}, {.fd = woken, .events = POLLIN}};
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    // A signal is no result: the loop starts again and works out the remaining time anew, so
    // interruptions do not extend the wait.
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(SysError("poll"));
    // Tested before the socket, so a cancelled context wins even when a datagram has arrived at
    // the same time.
    if (fds[1].revents != 0) return false;
    if (ready > 0) return true;
  }
}

base::Result<std::vector<base::IPAddr>> Exchange(const base::Context& ctx, int socket,
                                                 const std::string& name) {
  // A fresh ID for each query tells its answer from a late or unrelated one. The cast keeps the
  // low 16 bits, the width of a DNS ID.
  const auto id = static_cast<std::uint16_t>(std::random_device{}());
  auto query = AAAAQuery(id, name);
  if (!query) return std::unexpected(query.error());
  // Sent once and not repeated: if the query or its answer is lost, the wait below lasts until the
  // context ends.
  if (::send(socket, query->data(), query->size(), 0) < 0) {
    return std::unexpected(SysError("send"));
  }
  // Poll can watch just descriptors, so cancellation of the context is turned into a readable
  // eventfd.
  base::UniqueFd woken(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!woken) return std::unexpected(SysError("eventfd"));
  // Declared after the descriptor it writes to, so that it is destroyed first, while the
  // descriptor is still open.
  base::Registration wake = ctx.OnCancel([fd = woken.Get()] {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  const auto limit = ctx.Deadline().value_or(base::Context::Clock::time_point::max());
  std::vector<std::uint8_t> reply(kMaxAnswerBytes);
  for (;;) {
    auto ready = Readable(socket, woken.Get(), limit);
    if (!ready) return std::unexpected(ready.error());
    // The limit can pass by the clock read in Readable before the context has recorded its own
    // error, so a missing error is reported as an exceeded deadline.
    if (!*ready) return std::unexpected(ctx.Err().value_or(base::kErrDeadlineExceeded));
    const ssize_t got = ::recv(socket, reply.data(), reply.size(), 0);
    if (got < 0) return std::unexpected(SysError("recv"));
    auto parsed = dnsstub::Parse({reply.data(), static_cast<std::size_t>(got)});
    // Anything that is not the answer to this query is not from the server: wait on.
    if (parsed && parsed->header.response && parsed->header.id == id) return AAAAAnswers(*parsed);
  }
}

// Keeps the order of first appearance in the vector, while the set answers whether a prefix was
// seen. The two must start in step: a prefix in the vector but not in the set would be added
// again.
void AddOnce(std::vector<base::IPPrefix>& into, std::set<base::IPPrefix>& seen,
             const std::vector<base::IPPrefix>& more) {
  for (const base::IPPrefix& prefix : more) {
    if (seen.insert(prefix).second) into.push_back(prefix);
  }
}

// The address must be IPv6, as both callers check beforehand: 128 is no valid prefix length for
// IPv4, and the result is dereferenced unchecked.
base::IPPrefix Host(const base::IPAddr& addr) { return *base::IPPrefix::Make(addr, 128); }

}  // namespace

base::Result<std::vector<base::IPAddr>> QueryAAAA(const base::Context& ctx, const std::string& name,
                                                  const std::string& server) {
  // The server must be a literal address with a port. A name is refused, so this query never needs
  // another look-up first.
  auto where = base::IPPort::parse(server);
  if (!where) return std::unexpected(base::Error("aaaa query: invalid server " + server));
  sockaddr_storage address;
  const socklen_t length = where->ToSockaddr(address);
  base::UniqueFd socket(::socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return std::unexpected(SysError("socket"));
  // Connecting a UDP socket sends nothing. It fixes the peer, so send needs no address and the
  // kernel passes on just datagrams from that address and port.
  if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), length) < 0) {
    return std::unexpected(SysError("connect"));
  }
  return Exchange(ctx, socket.Get(), name);
}

std::vector<std::string> SelectedProxyNames(const rules::Set& set, const virtualip::Map& mappings,
                                            const accelchoice::Choices* choices) {
  // Names from both sources are put to the rules again below, so a leased name drops out once the
  // rules no longer decide PROXY for it.
  std::vector<std::string> candidates = set.ProxyDomains();
  std::ranges::move(mappings.LeaseNames(), std::back_inserter(candidates));
  std::set<std::string> selected;
  for (const std::string& name : candidates) {
    auto decision = set.Decide(name);
    if (!decision || decision->action != "PROXY") continue;
    // Without choices the rules alone decide. With them, the name also needs its deciding rule to
    // be enabled.
    if (choices && !choices->Enabled(decision->rule_id)) continue;
    selected.insert(name);
  }
  return {selected.begin(), selected.end()};
}

std::vector<base::IPPrefix> ParseKnownIPv6(std::string_view output) {
  std::vector<base::IPPrefix> found;
  for (std::size_t at = 0; at < output.size();) {
    // The last line counts even without a newline. For "ipv6_address: 2001:db8::1" the two fields
    // give 2001:db8::1/128.
    const std::size_t end = std::min(output.find('\n', at), output.size());
    const std::vector<std::string_view> fields =
        darwinnet::SplitFields(output.substr(at, end - at));
    at = end + 1;
    if (fields.size() != 2 || fields[0] != "ipv6_address:") continue;
    auto addr = base::IPAddr::parse(fields[1]);
    // An address with a zone, such as fe80::1%en0, is skipped, since it has meaning on one
    // interface alone.
    if (addr && addr->Is6() && addr->Zone().empty()) found.push_back(Host(*addr));
  }
  return found;
}

base::Result<std::vector<base::IPPrefix>> KnownTargetIPv6(const base::Context& ctx,
                                                          const std::vector<std::string>& names,
                                                          const GuardAccess& access) {
  // 127 names are accepted and 128 refused, before the tool is run for any of them.
  if (names.size() >= kMaxInspectedNames) {
    return std::unexpected(base::Error("too many cached proxy names for IPv6 protection"));
  }
  auto [limited, release] = base::WithTimeout(ctx, kCachedIPv6Limit);
  std::vector<base::IPPrefix> known;
  std::set<base::IPPrefix> seen;
  for (const std::string& name : names) {
    // The runner and the name are copied into the work, which may still be running after this
    // function has returned on an ended context.
    auto output = UnlessGivenUp(limited, [run = access.run, name] {
      return run("", "dscacheutil", {"-q", "host", "-a", "name", name});
    });
    // Giving up is turned into a failed tool run, so both cases end in the one error path below,
    // with the name in its text.
    if (!output) output = std::unexpected(*limited.Err());
    if (!*output) {
      release();
      return std::unexpected(base::Error(
          fmt::format("inspect cached IPv6 for {}: {}", name, output->error()), output->error()));
    }
    AddOnce(known, seen, ParseKnownIPv6(**output));
  }
  release();
  return known;
}

base::Result<std::vector<base::IPPrefix>> InspectKnownIPv6(const base::Context& ctx,
                                                           const std::string& name,
                                                           const std::string& dns_upstream,
                                                           const GuardAccess& access) {
  auto cached = KnownTargetIPv6(ctx, {name}, access);
  if (!cached) return cached;
  // Must be filled before the next line moves the prefixes out of the cached list.
  std::set<base::IPPrefix> seen(cached->begin(), cached->end());
  std::vector<base::IPPrefix> all = std::move(*cached);
  auto [limited, release] = base::WithTimeout(ctx, kLiveIPv6Limit);
  // An empty lookup function means the real query. The time limit starts here, so a slow cache
  // inspection does not use up the time of the live query, except through the caller's own
  // deadline.
  auto live = access.lookup ? access.lookup(limited, name, dns_upstream)
                            : QueryAAAA(limited, name, dns_upstream);
  release();
  // The error is dropped on purpose of the contract in the header: the cached addresses are still
  // a usable result when the DNS server does not answer.
  if (live) {
    std::vector<base::IPPrefix> answered;
    for (const base::IPAddr& addr : *live) {
      // The zone is removed so that the same address with and without one is not listed twice.
      if (addr.Is6()) answered.push_back(Host(addr.WithZone("")));
    }
    AddOnce(all, seen, answered);
  }
  // Makes the result independent of which source showed an address first. The order is that of the
  // text, not of the number: 2001:db8::10 comes before 2001:db8::2.
  std::ranges::sort(all, {}, [](const base::IPPrefix& prefix) { return prefix.Text(); });
  return all;
}

base::Result<bool> FreshManagedStart(const std::string& state_path) {
  struct stat info;
  // lstat does not follow a symbolic link, so a link whose target is missing still counts as
  // present and the start as not fresh.
  if (::lstat(state_path.c_str(), &info) == 0) return false;
  if (errno == ENOENT) return true;
  // Any other error, such as a directory that may not be searched, leaves the question open. It is
  // returned, so that it is not mistaken for a fresh start.
  return std::unexpected(
      base::Error::Sys(errno, "lstat " + state_path).Wrap("inspect managed state"));
}

base::Result<accelchoice::IPv6Guards> DiscoverGuards(const base::Context& ctx,
                                                     const std::vector<std::string>& names,
                                                     const std::string& dns_upstream,
                                                     const GuardAccess& access) {
  return WidenGuards(ctx, {}, names, dns_upstream, access);
}

base::Result<accelchoice::IPv6Guards> WidenGuards(const base::Context& ctx,
                                                  const accelchoice::IPv6Guards& previous,
                                                  const std::vector<std::string>& names,
                                                  const std::string& dns_upstream,
                                                  const GuardAccess& access) {
  // Built apart from the previous guards, which stay untouched when an inspection fails halfway.
  accelchoice::IPv6Guards next;
  for (const std::string& name : names) {
    auto found = InspectKnownIPv6(ctx, name, dns_upstream, access);
    if (!found) return std::unexpected(found.error());
    // Creates the entry even when no address is found, so a selected name is present with an empty
    // list. The names should be unique, as SelectedProxyNames returns them, because the set below
    // starts empty for each one.
    std::vector<base::IPPrefix>& guards = next.names[name];
    std::set<base::IPPrefix> seen;
    if (auto earlier = previous.names.find(name); earlier != previous.names.end()) {
      // Earlier guards go in first and are kept even if the name no longer shows them: with A
      // before and B now, the list is A, B. An address that has left the cache thus stays guarded
      // while its name is selected.
      AddOnce(guards, seen, earlier->second);
    }
    AddOnce(guards, seen, *found);
  }
  return next;
}

}  // namespace tovik::core
