// The system proxy and the network services as the system tools show them: the tool runner, the
// configuration store's dictionary text, the questions asked before a bypass list is edited, and
// the bypass editor with its journal. Shared by the service and the command-line tool; nothing here
// keeps state between calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tovik::macnetwork {

inline const base::Error kErrBypass{"代理绕过设置未能完成，请重新检测后重试"};
inline const base::Error kErrProxyChanged{"代理设置已发生变化，请重新检测后重试"};
// Every failure of a tool run, whatever the cause.
inline const base::Error kErrCommandUnavailable{"network command unavailable"};

inline constexpr std::chrono::milliseconds kToolTimeout{2000};
inline constexpr std::size_t kMaxToolOutput = 262144;

inline constexpr char kScutil[] = "/usr/sbin/scutil";
inline constexpr char kNetworksetup[] = "/usr/sbin/networksetup";

// ---- Tools ----

struct ToolRun {
  std::string tool;  // absolute path
  std::vector<std::string> args;
  std::string input;  // standard input
};

// Runs one tool and returns its standard output. The seam where tests script the tools.
using ToolRunner =
    std::function<base::Result<std::string>(const base::Context& ctx, const ToolRun& run)>;

// The real tools, run as Run does (with the input on standard input).
const ToolRunner& SystemTools();

// Runs the tool at its absolute path with a minimal environment, for at most 2 s (less when `ctx`
// ends sooner), standard error to /dev/null. A start failure, a non-zero exit, the time limit or
// more than 262144 bytes of output is kErrCommandUnavailable; the child's process group is killed
// at the deadline and as soon as the output passes the cap.
base::Result<std::string> Run(const base::Context& ctx, const std::string& tool,
                              const std::vector<std::string>& args);

// ---- The configuration store's dictionaries ----

// A dictionary as the store prints it: text values and nested dictionaries (an array is a
// dictionary keyed "0", "1", ...).
class ParsedDictionary {
 public:
  // The key's text; empty when it is missing or holds a dictionary.
  std::string String(std::string_view key) const;
  // The key's nested dictionary; null when it is missing or holds text.
  const ParsedDictionary* Map(std::string_view key) const;
  // Every nested dictionary, by key.
  const std::map<std::string, std::unique_ptr<ParsedDictionary>, std::less<>>& Dictionaries()
      const {
    return dictionaries_;
  }
  // Every text value, by key.
  const std::map<std::string, std::string, std::less<>>& Texts() const { return texts_; }

  // False when the key is already present.
  bool AddText(std::string key, std::string value);
  // The new empty dictionary, or null when the key is already present.
  ParsedDictionary* AddDictionary(std::string key);

 private:
  bool Has(std::string_view key) const;

  std::map<std::string, std::string, std::less<>> texts_;
  std::map<std::string, std::unique_ptr<ParsedDictionary>, std::less<>> dictionaries_;
};

inline constexpr std::size_t kMaxDictionaryText = 262144;
inline constexpr std::size_t kMaxDictionaryDepth = 16;

// Parses the store's dictionary text; errors "network state too large", "network state
// unavailable", "invalid network state", "duplicate network state", "network state too deep",
// "incomplete network state".
base::Result<ParsedDictionary> Dictionary(std::string_view text);

// The dictionary stored under `key`, read by "show KEY" on the store tool's standard input. The
// run's failure is returned unchanged.
base::Result<ParsedDictionary> Show(const base::Context& ctx, std::string_view key,
                                    const ToolRunner& run = SystemTools());

// ---- Proxies and services ----

// The proxy settings of the system or of one network service.
struct Proxy {
  bool enabled = false;    // an HTTP, HTTPS or SOCKS proxy is on
  bool pac = false;        // a configuration script or automatic discovery is on
  bool uncertain = false;  // a scoped setting in use differs from the global one
  // Server and port of each kind that is on, in the order HTTP, HTTPS, SOCKS; empty where missing.
  std::vector<std::string> hosts, ports;
  std::vector<std::string> bypass;  // the exception list, sorted by byte order

  bool operator==(const Proxy&) const = default;
};

struct Service {
  std::string name;       // as the service order shows it
  std::string interface;  // its device, such as en0

  bool operator==(const Service&) const = default;
};

// The proxy of the store's proxy dictionary, `uncertain` when a scoped entry with a proxy or
// automatic configuration differs from the top level.
Proxy ProxyState(const ParsedDictionary& dict);

// The system proxy; every failure is returned as it is met.
base::Result<Proxy> SystemProxy(const base::Context& ctx, const ToolRunner& run = SystemTools());
// The web, secure-web and SOCKS proxies of one service (`pac`, `uncertain` and `bypass` empty).
base::Result<Proxy> ServiceProxy(const base::Context& ctx, const std::string& service,
                                 const ToolRunner& run = SystemTools());

// The enabled services of a service order listing, in that order.
std::vector<Service> ServiceOrder(std::string_view listing);
// The trimmed value of the first "KEY: value" line whose trimmed key is `key`; empty when none.
std::string RouteField(std::string_view text, std::string_view key);
// Whether some line of the text, trimmed of white space, is exactly `wanted`.
bool ContainsLine(std::string_view text, std::string_view wanted);

// Both manual proxies, neither automatic nor uncertain, with the same servers and ports.
bool SameProxyEndpoint(const Proxy& a, const Proxy& b);
// How many of the domains (each occurrence counted, case kept) are entries of the bypass list
// (trimmed and lower-cased); wildcards cover nothing.
std::size_t CoverageCount(const std::vector<std::string>& domains,
                          const std::vector<std::string>& bypass);
bool Covered(const std::vector<std::string>& domains, const std::vector<std::string>& bypass);

// An interface of that name exists, is up, is no loopback and holds a global unicast address
// (private ranges count).
bool InterfaceActive(const std::string& name);

using ProxyReader = std::function<base::Result<Proxy>(const std::string& service)>;

// The services to edit: the first service named by a preferred name whose proxy has the system's
// endpoint, alone; otherwise every active service with it, in service order. kErrProxyChanged for
// a system proxy that is off, automatic or uncertain, or when no service matches.
base::Result<std::vector<Service>> SelectProxyServices(
    const std::vector<Service>& services, const std::vector<std::string>& preferred,
    const std::function<bool(const std::string& interface)>& active, const ProxyReader& read,
    const Proxy& system);
// SelectProxyServices over the system's service order, the primary IPv4 and IPv6 services as the
// preferred names, InterfaceActive and ServiceProxy; kErrBypass when the order cannot be listed.
base::Result<std::vector<Service>> ProxyServices(const base::Context& ctx, const Proxy& system,
                                                 const ToolRunner& run = SystemTools());

// Succeeds on the third good read in a row (the proxy keeps the expected endpoint and its bypass
// list covers the domains), reading at once and then after every interval; kErrProxyChanged when
// `ctx` ends first.
base::Status WaitProxyBypass(const base::Context& ctx, const Proxy& expected,
                             const std::vector<std::string>& domains,
                             const std::function<base::Result<Proxy>(const base::Context&)>& read,
                             std::chrono::milliseconds interval);

// ---- Bypass lists and their editor ----

// A service's bypass list as the system reports it; kErrBypass for more than 512 lines or an entry
// over 1024 bytes or holding a carriage return or NUL byte.
base::Result<std::vector<std::string>> ServiceBypass(const base::Context& ctx,
                                                     const std::string& service,
                                                     const ToolRunner& run = SystemTools());
// Replaces a service's bypass list ("Empty" for an empty one).
base::Status WriteServiceBypass(const base::Context& ctx, const std::string& service,
                                const std::vector<std::string>& entries,
                                const ToolRunner& run = SystemTools());

struct MergedBypass {
  std::vector<std::string> installed;  // the new list
  std::vector<std::string> added;      // the domains it adds
};
// The current list's foreign entries (not owned, not empty, each once in any letter case), in
// their order, then the domains not yet present.
MergedBypass MergeBypass(const std::vector<std::string>& current,
                         const std::vector<std::string>& owned,
                         const std::vector<std::string>& domains);

// What the editor did to one service's list.
struct BypassRecord {
  std::vector<std::string> original;        // the list read just before the last write
  std::vector<std::string> installed;       // the list the last write set
  std::vector<std::string> added;           // what the editor owns there now
  std::vector<std::string> previous_added;  // what it owned before the last write
  std::vector<std::string> domains;         // the domains of the last write, in request order
  bool pending = false;                     // journalled, not yet read back

  bool operator==(const BypassRecord&) const = default;
};

// The bypass journal: service name to its record.
using BypassJournal = std::map<std::string, BypassRecord>;

inline constexpr std::size_t kMaxJournalBytes = 131072;
inline constexpr std::size_t kMaxJournalServices = 64;

// The journal of the service whose managed-network journal is `system_state`.
std::string BypassJournalPath(const std::string& system_state);

// Compact JSON, services in byte order.
std::string EncodeBypassJournal(const BypassJournal& journal);
// Lenient reading (unknown keys ignored, null lists empty); kErrBypass for anything malformed, a
// version other than 1 or more than 64 services.
base::Result<BypassJournal> DecodeBypassJournal(std::string_view text);
// The journal at `path` after the checks of its directory (a directory of the effective user that
// nobody else may write) and of the file (a regular file of the effective user with one link, no
// group or other permission, at most 131072 bytes); kErrBypass for a failed check. A missing file
// is an empty journal.
base::Result<BypassJournal> LoadBypassJournal(const std::string& path);
// Replaces the journal atomically; kErrBypass, before anything is written, for a journal that a
// load would refuse.
base::Status SaveBypassJournal(const std::string& path, const BypassJournal& journal);

inline constexpr std::size_t kMaxBypassDomains = 256;

using BypassReader = std::function<base::Result<std::vector<std::string>>(
    const base::Context& ctx, const std::string& service)>;
using BypassWriter = std::function<base::Status(
    const base::Context& ctx, const std::string& service, const std::vector<std::string>& entries)>;

// Adds domains to services' bypass lists and takes exactly those additions out again, journalling
// every write before it is made and never writing over a list that changed since it was read. It
// holds no lock: its callers never run two edits at once.
struct BypassEditor {
  std::string path;  // the journal
  BypassReader read;
  BypassWriter write;

  // Puts the domains (1 to 256) into the service's list in place of what the editor owned there;
  // kErrBypass unless `read` and `write` are set.
  base::Status Apply(const base::Context& ctx, const std::string& service,
                     const std::vector<std::string>& domains) const;
  // Takes the editor's entries out of every journalled service, in byte order of their names;
  // kErrBypass unless `read` and `write` are set.
  base::Status Restore(const base::Context& ctx) const;
  // Service name to the domains installed there (none for a pending record); nullopt when the
  // journal cannot be read.
  std::optional<std::map<std::string, std::vector<std::string>>> Selections() const;
};

// The editor on the system's lists through `run`.
BypassEditor SystemBypassEditor(std::string path, ToolRunner run = SystemTools());

}  // namespace tovik::macnetwork
