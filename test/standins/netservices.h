// The network services that the stand-in networksetup and the proxy side of the stand-in scutil
// work on, with knobs for another program that edits a bypass list behind the caller's back.
#pragma once

#include <string>
#include <vector>

namespace tovik::standins {

struct ProxySetting {
  bool enabled = false;
  std::string server;
  std::string port;
};

struct NetService {
  std::string name;
  std::string id;      // the configuration store's service identifier
  std::string device;  // such as en0
  bool disabled = false;
  ProxySetting web, secure_web, socks;
  std::vector<std::string> bypass;
  std::string auto_proxy_url;
  bool auto_proxy_enabled = false;
  bool discovery = false;

  // Another program puts `reapply_list` back on the read that is the `reapply_after_reads`th
  // since the last write (0: never).
  int reapply_after_reads = 0;
  std::vector<std::string> reapply_list;
  // The list becomes `change_list` just before its `change_at_read`th read (0: never).
  int change_at_read = 0;
  std::vector<std::string> change_list;

  // Kept by the tools: reads of the list by either tool, and those since the last write (-1: no
  // write waits for the other program).
  int reads = 0;
  int reads_since_write = -1;
};

struct NetServices {
  std::vector<NetService> services;  // in the system's service order
  std::string primary;               // the name of the primary IPv4 service; empty: none
};

}  // namespace tovik::standins
