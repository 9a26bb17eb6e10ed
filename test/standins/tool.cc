#include "test/standins/tool.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tovik::standins {
namespace {

// Reads once per call. End of file or a real error marks the stream closed; an interrupted read
// leaves it open for the next poll.
void Drain(int fd, std::string& into, bool& open) {
  char buffer[4096];
  ssize_t n = read(fd, buffer, sizeof buffer);
  if (n > 0) {
    into.append(buffer, static_cast<std::size_t>(n));
  } else if (n == 0 || errno != EINTR) {
    open = false;
  }
}

}  // namespace

// A "*" stands for exactly one argument, whatever its text, never for several or none.
bool Matches(const Args& args, const Args& pattern) {
  if (args.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (pattern[i] != "*" && pattern[i] != args[i]) return false;
  }
  return true;
}

// argv must not be empty, and argv[0] must be a path, because posix_spawn does not search PATH.
Outcome RunSystem(const Args& argv, const std::string& input) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's pipe ends out of the child, which would otherwise hold its
  // own input open and never see it end. The dup2 copies on 0 to 2 do not carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    return {1, "", std::string("pipe: ") + std::strerror(errno) + "\n"};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> raw;
  for (const std::string& arg : argv) raw.push_back(const_cast<char*>(arg.c_str()));
  raw.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent kept the write ends open, the output pipes would never report end of file and
  // the loop below would not finish.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  Outcome outcome;
  if (spawned == 0) {
    // Inputs here are a few kilobytes of rules, well under a pipe's buffer.
    (void)!write(in[1], input.data(), input.size());
  }
  close(in[1]);
  bool out_open = true, err_open = true;
  while (spawned == 0 && (out_open || err_open)) {
    // Both streams are polled together so that a child filling one pipe cannot stall while the
    // other is awaited. poll skips an entry of -1, and it reports a hang-up unasked, which is why
    // any nonzero revents leads to a read.
    pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) Drain(out[0], outcome.out, out_open);
    if (fds[1].revents != 0) Drain(err[0], outcome.err, err_open);
  }
  close(out[0]);
  close(err[0]);
  if (spawned != 0) return {1, "", argv[0] + ": " + std::strerror(spawned) + "\n"};
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal maps as shells do it: SIGKILL, 9, gives 137.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

std::optional<Prefix> ParsePrefix(const std::string& text) {
  Prefix prefix;
  std::string address = text;
  std::size_t slash = text.find('/');
  if (slash != std::string::npos) {
    address = text.substr(0, slash);
    std::string length = text.substr(slash + 1);
    // At most three digits keeps stoul from throwing; the range is checked once the family is
    // known.
    if (length.empty() || length.size() > 3 ||
        length.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    prefix.length = static_cast<unsigned>(std::stoul(length));
  }
  if (inet_pton(AF_INET, address.c_str(), prefix.bytes) == 1) {
    prefix.ipv6 = false;
  } else if (inet_pton(AF_INET6, address.c_str(), prefix.bytes) == 1) {
    prefix.ipv6 = true;
  } else {
    return std::nullopt;
  }
  unsigned full = prefix.ipv6 ? 128 : 32;
  prefix.bare = slash == std::string::npos;
  if (prefix.bare) prefix.length = full;
  if (prefix.length > full) return std::nullopt;
  return prefix;
}

std::string AddressText(const Prefix& prefix) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(prefix.ipv6 ? AF_INET6 : AF_INET, prefix.bytes, text, sizeof text);
  return text;
}

std::string PfText(const Prefix& prefix) {
  unsigned full = prefix.ipv6 ? 128 : 32;
  if (prefix.length == full) return AddressText(prefix);
  return AddressText(prefix) + "/" + std::to_string(prefix.length);
}

std::optional<unsigned> MaskLength(const std::string& mask) {
  in_addr address{};
  if (inet_pton(AF_INET, mask.c_str(), &address) != 1) return std::nullopt;
  std::uint32_t bits = ntohl(address.s_addr);
  unsigned length = 0;
  while (length < 32 && (bits & (0x80000000u >> length)) != 0) ++length;
  if (length < 32 && (bits << length) != 0) return std::nullopt;
  return length;
}

// The length must be at most 32. Zero is handled apart because shifting a 32-bit value by 32 is
// undefined; 20 shifts by 12 and gives 255.255.240.0.
std::string MaskText(unsigned length) {
  in_addr address{htonl(length == 0 ? 0 : ~0u << (32 - length))};
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

}  // namespace tovik::standins
