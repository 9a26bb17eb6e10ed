// The network check's verdict: whether the system proxy lets the selected sites reach the service,
// and the one repair that fits when it does not. Evaluate is the fixed decision table over the
// facts the check gathered; it reads nothing else.
#pragma once

#include <string>

namespace tovik::networkcheck {

// The facts of one check; a fact that could not be learned keeps its zero value.
struct Input {
  std::string software;           // the proxy application that owns the system proxy
  std::string detected_software;  // every recognised running proxy application, ", " between
  int covered_count = 0;          // selected domains the system proxy's bypass list holds
  bool supported_clash = false;   // the owner is the application whose bypass can be edited
  bool proxy = false;             // an HTTP, HTTPS or SOCKS system proxy is on
  bool pac = false;               // automatic configuration or discovery is on
  bool proxy_unknown = false;     // unreadable, or a per-interface proxy differs
  bool covered = false;           // covered_count == domain_count
  bool choices_known = false;     // the selected domains are known (possibly none)
  int domain_count = 0;
  bool clash_backup = false;   // a backup of the application's settings exists
  bool system_backup = false;  // the service manages a system-proxy bypass
  bool clash_sync = false;     // the backup records another domain list than the selection
  bool system_sync = false;    // a service's recorded bypass was made for another list
  // The application's bypass for the selection: empty, "missing", "unavailable", "partial",
  // "complete", "defaults" or "pac".
  std::string clash_config;
  bool clash_conflict = false;  // its bypass differs from what was last written there
};

struct Report {
  std::string software;  // omitted from the JSON when empty
  bool proxy_enabled = false;
  int bypass_total = 0;
  int bypass_covered = 0;
  bool clash_saved = false;
  std::string level;  // "normal" or "warning"
  std::string title;
  std::string description;
  std::string action;
  std::string action_title;
  bool needs_attention = false;
  bool clash_backup = false;
  bool system_backup = false;

  // The compact JSON object, keys in the order above.
  std::string Json() const;
  friend bool operator==(const Report&, const Report&) = default;
};

// The verdict of the first row of the decision table whose condition holds.
Report Evaluate(const Input& input);

}  // namespace tovik::networkcheck
