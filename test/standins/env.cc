#include "test/standins/env.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace tovik::standins {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUnshare = "/usr/bin/unshare";
constexpr const char* kNsenter = "/usr/bin/nsenter";
constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kNft = "/usr/sbin/nft";
// Compared with the resolved /proc/PID/exe link in Start, so this has to be the program's real
// path and not a symlink to it.
constexpr const char* kSleep = "/usr/bin/sleep";
constexpr const char* kDefaultPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
// Bounds the holder's start, each RunChecked command and Spawn's wait for nsenter to join.
constexpr auto kSetupTimeout = std::chrono::seconds(10);

// Where each stand-in sits, relative to /usr (Debian's /sbin is /usr/sbin).
constexpr const char* kToolPaths[] = {"sbin/pfctl",  "sbin/route",      "sbin/ifconfig",
                                      "sbin/scutil", "bin/dscacheutil", "bin/ps",
                                      "bin/plutil",  "bin/launchctl",   "sbin/networksetup"};
// The real tools at the macOS paths where Debian keeps them elsewhere.
constexpr std::pair<const char*, const char*> kRealTools[] = {{"sbin/lsof", "/usr/bin/lsof"}};
// Each name is both a directory at / and a directory under root_ with an "upper" and a "work"
// layer; HostPath relies on the same layout.
constexpr const char* kOverlaid[] = {"usr", "etc", "var"};

// Reads errno when called, so it belongs directly after the failed call, before anything else can
// overwrite it.
base::Error Sys(std::string_view what) { return base::Error::Sys(errno, what); }

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The link's text, such as "net:[4026531840]", is equal for two processes exactly when they share
// the namespace. It is empty when the process has gone or the link cannot be read.
std::string NamespaceId(pid_t pid, const char* kind) {
  std::error_code ignored;
  return fs::read_symlink(fmt::format("/proc/{}/ns/{}", pid, kind), ignored).string();
}

// Lines look like "nodev<TAB>overlay", so the tab and newline around the name make it match a
// whole entry and not part of a longer one.
bool FilesystemKnown(const std::string& name) {
  return ReadFile("/proc/filesystems").find("\t" + name + "\n") != std::string::npos;
}

// Takes no lock itself; ReadState and UpdateState acquire the state lock before calling it.
base::Result<State> LoadState(const std::string& path) {
  std::optional<State> state = ReadStateFile(path);
  if (!state) return std::unexpected(base::Error("standins: unreadable state " + path));
  return *state;
}

// If the parent directories cannot be made, that surfaces as the copy's failure, because copy_file
// sets the error code anew.
base::Status Copy(const std::string& from, const std::string& to) {
  std::error_code error;
  fs::create_directories(fs::path(to).parent_path(), error);
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
  if (error) return std::unexpected(base::Error::FromCode(error, "standins: copy " + to));
  fs::permissions(to, fs::perms(0755), error);
  return {};
}

}  // namespace

const char* StandinProgram() { return TOVIK_STANDIN_PROGRAM; }

// The first missing requirement wins. Create asks this before it touches the disk, so an
// unsuitable host is left as it was.
std::optional<std::string> UnavailableReason() {
  if (geteuid() != 0) return "the stand-in namespace needs root";
  if (!FilesystemKnown("overlay")) return "no overlayfs in this kernel";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "no usable /dev/net/tun";
  for (const char* program : {kUnshare, kNsenter, kIp, kNft}) {
    if (access(program, X_OK) != 0) return fmt::format("no {}", program);
  }
  if (access(TOVIK_STANDIN_PROGRAM, X_OK) != 0) return "stand-in program not built";
  return std::nullopt;
}

// ---- child ----

Child::Child(pid_t pid, std::string out_path, std::string err_path)
    : pid_(pid), out_path_(std::move(out_path)), err_path_(std::move(err_path)) {}

// The moved-from object keeps -1, so its destructor neither kills nor reaps the process the new
// object now owns.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_path_(std::move(other.out_path_)),
      err_path_(std::move(other.err_path_)) {}

// The guard matters beyond skipping work: kill with pid -1 would signal every process the caller
// may signal. After SIGKILL the blocking waitpid returns soon and leaves no zombie.
Child::~Child() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

base::Status Child::Signal(int signal) const {
  if (pid_ <= 0 || kill(pid_, signal) != 0) return std::unexpected(Sys("signal child"));
  return {};
}

// Polls every 10 ms without blocking. On timeout the child keeps running and pid_ stays set, so
// the caller can wait again or let the destructor kill it. A zero timeout still checks once.
base::Result<base::ProcessResult> Child::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (done < 0) return std::unexpected(Sys("wait child"));
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(base::Error(fmt::format("child {} still running", pid_)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The process is reaped and its number may be reused, so the destructor and Signal must no
  // longer act on it.
  pid_ = -1;
  base::ProcessResult result;
  // An exit with code 3 gives exit_status 3 and term_signal 0; a death by SIGKILL gives -1 and 9.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.term_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  result.out = ReadFile(out_path_);
  result.err = ReadFile(err_path_);
  return result;
}

// ---- environment ----

base::Result<std::unique_ptr<Environment>> Environment::Create(Options options) {
  if (auto why = UnavailableReason()) return std::unexpected(base::Error(*why));
  std::string pattern = (fs::temp_directory_path() / "tovik-standins-XXXXXX").string();
  // mkdtemp replaces the X's in place, so from here on pattern is the created directory's name,
  // which becomes root_.
  if (mkdtemp(pattern.data()) == nullptr) return std::unexpected(Sys("mkdtemp"));
  // Descriptors this process was started with are its starter's, not leaks of the code under
  // test: they are kept from the tools, whose call log reports every descriptor they inherit.
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ignored)) {
    int fd = std::atoi(entry.path().filename().c_str());
    // Adds the flag to those already set. Descriptors 0 to 2 are left alone, as they are the
    // standard streams.
    if (fd > 2) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
  // The object owns the directory before Start runs, so when Start fails its destructor kills any
  // holder and removes what was made.
  std::unique_ptr<Environment> env(new Environment(pattern, std::move(options)));
  if (auto started = env->Start(); !started) return std::unexpected(started.error());
  return env;
}

// The order is fixed: the layers are filled before the overlays use them, the namespace files
// exist only once the holder runs, and the network commands run inside the finished mounts.
base::Status Environment::Start() {
  fs::create_directories(root_ + "/state");
  fs::create_directories(root_ + "/spawned");
  for (const char* dir : kOverlaid) {
    fs::create_directories(fmt::format("{}/{}/upper", root_, dir));
    fs::create_directories(fmt::format("{}/{}/work", root_, dir));
  }
  // The state directory needs a mount point in the merged /usr. substr(4) drops the leading
  // "/usr", so kStateDir has to lie below it.
  fs::create_directories(root_ + "/usr/upper" + std::string(kStateDir).substr(4));
  for (const char* tool : kToolPaths) {
    if (auto copied = Copy(TOVIK_STANDIN_PROGRAM, fmt::format("{}/usr/upper/{}", root_, tool));
        !copied) {
      return copied;
    }
  }

  // The absolute target is resolved inside the namespace, where it falls through the overlay to
  // the host's file. Making the link does not need the target to exist.
  for (const auto& [tool, real] : kRealTools) {
    std::error_code failed;
    fs::create_symlink(real, fmt::format("{}/usr/upper/{}", root_, tool), failed);
    if (failed) return std::unexpected(base::Error::FromCode(failed, fmt::format("link {}", tool)));
  }

  // The holder is the namespace's first process; it sleeps until it is killed.
  const char* argv[] = {kUnshare, "--mount", "--net",    "--propagation", "private",
                        "--",     kSleep,    "infinity", nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 puts the holder in a new process group of its own, so a signal sent to the test's
  // group, such as Ctrl-C in a terminal, does not end it.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  char* empty_env[] = {nullptr};
  int spawned =
      posix_spawn(&holder_, kUnshare, nullptr, &attr, const_cast<char**>(argv), empty_env);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) {
    // posix_spawn reports failure by its return value and leaves the pid unspecified; -1 tells the
    // destructor there is no holder.
    holder_ = -1;
    return std::unexpected(base::Error::Sys(spawned, "spawn unshare"));
  }
  // Once the holder runs sleep, unshare has made both namespaces and the propagation private.
  auto deadline = std::chrono::steady_clock::now() + kSetupTimeout;
  std::error_code ignored;
  // unshare executes sleep in its own process, without forking, so holder_ stays valid and its exe
  // link changes to kSleep. If unshare fails, the link never matches and the deadline ends the
  // loop.
  while (fs::read_symlink(fmt::format("/proc/{}/exe", holder_), ignored) != kSleep) {
    if (std::chrono::steady_clock::now() > deadline) {
      return std::unexpected(base::Error("standins: namespace holder did not start"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // OnJoinedThread enters through these descriptors. Close-on-exec keeps them from the spawned
  // tools, whose call log reports inherited descriptors.
  mnt_fd_ = open(fmt::format("/proc/{}/ns/mnt", holder_).c_str(), O_RDONLY | O_CLOEXEC);
  net_fd_ = open(fmt::format("/proc/{}/ns/net", holder_).c_str(), O_RDONLY | O_CLOEXEC);
  if (mnt_fd_ < 0 || net_fd_ < 0) return std::unexpected(Sys("open namespace"));
  if (auto mounted = InNamespace([this] { return Mount(); }); !mounted) return mounted;

  const std::vector<std::vector<std::string>> network = {
      {kIp, "link", "set", "lo", "up"},
      {kIp, "tuntap", "add", "dev", "en0", "mode", "tap"},
      {kIp, "link", "set", "en0", "up"},
      {kIp, "address", "add", std::string(kEn0Address) + "/24", "dev", "en0"},
      {kIp, "route", "add", "default", "via", kEn0Gateway, "dev", "en0"},
  };
  for (const auto& command : network) {
    if (auto done = RunChecked(command); !done) return done;
  }
  return {};
}

// Has to run on a thread inside the namespace, since it replaces that namespace's root. The steps
// are a new tmpfs, binds of the old root's entries, pivot_root, then detaching the old root.
base::Status Environment::MakeOwnRoot() const {
  const std::string new_root = root_ + "/root";
  fs::create_directories(new_root);
  // pivot_root demands that the new root be a mount point. The tmpfs provides that and also keeps
  // the directories made below off the host's disk.
  if (mount("tmpfs", new_root.c_str(), "tmpfs", 0, "mode=0755") != 0) {
    return std::unexpected(Sys("mount the own root"));
  }
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/", error)) {
    const std::string from = entry.path().string();
    const std::string to = new_root + from;
    // Links such as /bin to usr/bin are made again as links, because a bind mount would follow
    // them and mount the target.
    if (entry.is_symlink()) {
      fs::create_symlink(fs::read_symlink(from), to, error);
      continue;
    }
    if (entry.is_directory()) {
      fs::create_directory(to, error);
    } else {
      // A bind mount needs a target of the source's kind, so a plain file gets an empty file to be
      // mounted over.
      std::ofstream{to};
    }
    // The directory that holds the new root is bound without what is mounted below it, so that
    // the new root does not hold itself.
    const bool holds_new_root = new_root.starts_with(from + "/");
    // With the new root at /tmp/x/root, the entry /tmp is bound alone, while /usr or /proc bring
    // their submounts along.
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | (holds_new_root ? 0 : MS_REC),
              nullptr) != 0) {
      return std::unexpected(Sys("bind " + from));
    }
  }
  if (error) return std::unexpected(base::Error::FromCode(error, "standins: list /"));
  // Each name is appended directly to the new root's path, so it must begin with a slash.
  for (const std::string& dir : options_.root_directories) fs::create_directories(new_root + dir);
  const std::string old_root = new_root + "/.old-root";
  fs::create_directories(old_root);
  // Called by number because glibc offers no wrapper. The old root has to be put below the new
  // one.
  if (syscall(SYS_pivot_root, new_root.c_str(), old_root.c_str()) != 0) {
    return std::unexpected(Sys("pivot_root"));
  }
  // The working directory moves first, so it does not stay in the old tree. The lazy detach works
  // even while that tree is in use, and only then is the mount point an empty directory that rmdir
  // can remove.
  if (chdir("/") != 0 || umount2("/.old-root", MNT_DETACH) != 0 || rmdir("/.old-root") != 0) {
    return std::unexpected(Sys("leave the old root"));
  }
  return {};
}

// The own root comes first so that the overlays land on the final tree. root_ still resolves after
// the switch, because its top-level directory was bound under the same name.
base::Status Environment::Mount() const {
  if (!options_.root_directories.empty()) {
    if (auto own = MakeOwnRoot(); !own) return own;
  }
  for (const char* dir : kOverlaid) {
    std::string target = fmt::format("/{}", dir);
    // For "usr" this gives lowerdir=/usr, upperdir=ROOT/usr/upper and workdir=ROOT/usr/work. The
    // lower path is opened before the mount covers it, so it can equal the target.
    std::string options =
        fmt::format("lowerdir={0},upperdir={1}/{2}/upper,workdir={1}/{2}/work", target, root_, dir);
    if (mount("overlay", target.c_str(), "overlay", 0, options.c_str()) != 0) {
      return std::unexpected(Sys("mount overlay on " + target));
    }
  }
  // Must follow the /usr overlay, which would otherwise hide it. Host and tools then see the same
  // files, through StateFile and kStateDir respectively.
  if (mount((root_ + "/state").c_str(), kStateDir, nullptr, MS_BIND, nullptr) != 0) {
    return std::unexpected(Sys("bind the stand-in state"));
  }
  if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    return std::unexpected(Sys("mount /run"));
  }
  return {};
}

// The call log is read before its directory goes. Other processes die before the holder, because
// they are found by comparing with the holder's namespace.
Environment::~Environment() {
  if (holder_ > 0) {
    if (auto calls = Calls()) {
      std::size_t refused = 0;
      for (const CallRecord& call : *calls) {
        // refused counts refused calls only. With two already taken, the refusals at 0 and 1 are
        // passed over and the third is reported.
        if (!call.unsupported || refused++ < unsupported_taken_) continue;
        ADD_FAILURE() << "stand-in " << call.tool
                      << " refused an unknown argument vector: " << EncodeCall(call);
      }
    }
    KillProcesses();
    kill(holder_, SIGKILL);
    waitpid(holder_, nullptr, 0);
  }
  if (mnt_fd_ >= 0) close(mnt_fd_);
  if (net_fd_ >= 0) close(net_fd_);
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

// Scans the host's /proc, where only all-digit names are processes, and keeps those whose network
// namespace is the holder's. One that ends during the scan has an empty id and does not match.
std::vector<pid_t> Environment::Processes() const {
  std::vector<pid_t> found;
  std::string inside = NamespaceId(holder_, "net");
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    if (pid != holder_ && NamespaceId(pid, "net") == inside) found.push_back(pid);
  }
  return found;
}

void Environment::KillProcesses() const {
  // Killed processes may have parents that reap them late; look until none is left.
  for (int round = 0; round < 100; ++round) {
    // Scanning again each round also catches children forked between the last scan and the kill.
    std::vector<pid_t> left = Processes();
    if (left.empty()) return;
    for (pid_t pid : left) kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Only the worker changes namespaces; the calling thread stays on the host. The join lets body
// refer to the caller's locals.
void Environment::OnJoinedThread(const std::function<void()>& body) const {
  std::thread worker([&] {
    // A thread shares its root and working directory with the process until it unshares them,
    // and cannot enter another mount namespace before.
    if (unshare(CLONE_FS) != 0 || setns(mnt_fd_, CLONE_NEWNS) != 0 ||
        setns(net_fd_, CLONE_NEWNET) != 0) {
      std::abort();
    }
    body();
  });
  worker.join();
}

base::Result<base::ProcessResult> Environment::Run(const Command& command) const {
  base::ProcessSpec spec;
  spec.argv = Entering();
  spec.argv.insert(spec.argv.end(), command.argv.begin(), command.argv.end());
  spec.input = command.input;
  spec.env = command.env.value_or(std::vector<std::string>{kDefaultPath});
  spec.timeout = command.timeout;
  return base::RunProcess(spec);
}

// Turns an unsuccessful exit into an error too, with the command line and its trimmed output
// attached.
base::Status Environment::RunChecked(std::vector<std::string> argv) const {
  auto result = Run({.argv = argv, .timeout = kSetupTimeout});
  if (!result) return std::unexpected(result.error());
  if (auto failure = result->Failure()) {
    return std::unexpected(failure->Wrap(
        fmt::format("{}: {}", fmt::join(argv, " "), base::TrimOutput(result->out + result->err))));
  }
  return {};
}

// The closing "--" ends nsenter's own options, so dashes in the command that follows are passed on
// untouched.
std::vector<std::string> Environment::Entering() const {
  return {kNsenter, "-t", std::to_string(holder_), "-m", "-n", "--"};
}

base::Result<Child> Environment::Spawn(const Command& command) const {
  // Shared by all environments of the process, so file names are unique but need not start at 0 in
  // each.
  static int counter = 0;
  std::string base_path = fmt::format("{}/spawned/{}", root_, counter++);
  std::string in_path = base_path + ".in", out_path = base_path + ".out",
              err_path = base_path + ".err";
  // The temporary stream closes at the end of this statement, so the input is complete before the
  // child opens it.
  std::ofstream(in_path) << command.input;
  std::vector<std::string> argv = Entering();
  argv.insert(argv.end(), command.argv.begin(), command.argv.end());
  std::vector<std::string> env = command.env.value_or(std::vector<std::string>{kDefaultPath});
  // These arrays point into argv and env, whose strings must stay unchanged until posix_spawn
  // returns.
  std::vector<char*> raw_argv, raw_env;
  for (std::string& arg : argv) raw_argv.push_back(arg.data());
  raw_argv.push_back(nullptr);
  for (std::string& entry : env) raw_env.push_back(entry.data());
  raw_env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The files are opened before nsenter joins the namespace, so these are host paths. Input from a
  // file ends by itself, with nobody needed to feed a pipe.
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT, 0600);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, kNsenter, &actions, nullptr, raw_argv.data(), raw_env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::unexpected(base::Error::Sys(spawned, "spawn nsenter"));
  // Owning the pid from here means every way out of this function leaves somebody to reap it.
  Child child(pid, out_path, err_path);
  // Returned once nsenter has joined, so that what the caller does next finds it inside.
  std::string inside = NamespaceId(holder_, "net");
  auto deadline = std::chrono::steady_clock::now() + kSetupTimeout;
  while (NamespaceId(pid, "net") != inside && std::chrono::steady_clock::now() < deadline) {
    if (NamespaceId(pid, "net").empty()) break;  // ended already
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return child;
}

// Reboot finds devices to delete by the prefix "utun"; one with another name would outlive it.
base::Status Environment::AddUtun(const std::string& name) const {
  if (auto added = RunChecked({kIp, "tuntap", "add", "dev", name, "mode", "tun"}); !added) {
    return added;
  }
  return RunChecked({kIp, "link", "set", name, "up"});
}

// A log that does not exist yet, or was cleared, gives an empty list; a single undecodable line
// fails the whole read.
base::Result<std::vector<CallRecord>> Environment::Calls() const {
  std::vector<CallRecord> calls;
  std::ifstream log(StateFile(kCallLogFile));
  for (std::string line; std::getline(log, line);) {
    std::optional<CallRecord> call = DecodeCall(line);
    if (!call) return std::unexpected(base::Error("standins: unreadable call record: " + line));
    calls.push_back(std::move(*call));
  }
  return calls;
}

base::Status Environment::ClearCalls() const {
  StateLock lock(StateFile(kLockFile));
  std::error_code ignored;
  fs::remove(StateFile(kCallLogFile), ignored);
  return {};
}

// Counts every refusal in the log but returns only those past the mark. With one taken and three
// logged, it returns the second and third and moves the mark to 3, which the destructor then
// honours.
std::vector<CallRecord> Environment::TakeUnsupported() {
  std::vector<CallRecord> refused;
  std::size_t seen = 0;
  for (const CallRecord& call : Calls().value_or(std::vector<CallRecord>{})) {
    if (call.unsupported && seen++ >= unsupported_taken_) refused.push_back(call);
  }
  unsupported_taken_ = seen;
  return refused;
}

base::Result<State> Environment::ReadState() const {
  StateLock lock(StateFile(kLockFile));
  return LoadState(StateFile(kStateFile));
}

// Reading, changing and writing happen under one lock, so no other holder's update is lost in
// between. The inner block releases it before SyncMirror starts another process. change runs with
// the lock held and should only edit the state it is given.
base::Status Environment::UpdateState(const std::function<void(State&)>& change) const {
  {
    StateLock lock(StateFile(kLockFile));
    if (!lock.Held()) return std::unexpected(Sys("lock stand-in state"));
    std::string path = StateFile(kStateFile);
    base::Result<State> state = LoadState(path);
    if (!state) return std::unexpected(state.error());
    change(*state);
    if (!WriteStateFile(path, *state)) {
      return std::unexpected(base::Error("standins: cannot write " + path));
    }
  }
  return SyncMirror();
}

// Runs inside the namespace because nftables rules belong to a network namespace; on the host it
// would alter the host's.
base::Status Environment::SyncMirror() const {
  return RunChecked({TOVIK_STANDIN_PROGRAM, "sync-mirror"});
}

// Everything returns to its default, injected faults included, except the mirror switch, which
// keeps its setting.
base::Status Environment::ResetState() const {
  return UpdateState([](State& state) { state = State{.mirror = state.mirror}; });
}

base::Status Environment::InjectFault(const Fault& fault) const {
  return UpdateState([&](State& state) { state.faults.push_back(fault); });
}

base::Status Environment::ClearFaults() const {
  return UpdateState([](State& state) { state.faults.clear(); });
}

// UpdateState syncs afterwards, so rules already in the state are mirrored at once and not only
// later ones.
base::Status Environment::EnableFirewallMirror() const {
  return UpdateState([](State& state) { state.mirror = true; });
}

// Processes go first, so none can use or recreate what is cleared next. The holder survives, and
// with it the namespace, en0 and the files in the overlays, as a disk would.
base::Status Environment::Reboot() const {
  KillProcesses();
  auto links = Run({.argv = {kIp, "-j", "link", "show"}, .timeout = kSetupTimeout});
  if (!links) return std::unexpected(links.error());
  // With exceptions off, malformed output gives a discarded value, which is not an array, so the
  // loop below has nothing to visit.
  nlohmann::json parsed = nlohmann::json::parse(links->out, nullptr, false);
  for (const nlohmann::json& link : parsed.is_array() ? parsed : nlohmann::json::array()) {
    std::string name = link.value("ifname", "");
    if (!name.starts_with("utun")) continue;
    if (auto deleted = RunChecked({kIp, "link", "delete", name}); !deleted) return deleted;
  }
  // This must run inside: the same path on the calling thread would be the host's own /run. The
  // entries are removed while the tmpfs stays mounted.
  base::Status cleared = InNamespace([]() -> base::Status {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/run", error)) fs::remove_all(entry, error);
    if (error) return std::unexpected(base::Error::FromCode(error, "standins: clear /run"));
    return {};
  });
  if (!cleared) return cleared;
  // Faults and the mirror switch are not touched. The sync that follows brings the mirror in line
  // with the emptied anchor.
  return UpdateState([](State& state) {
    state.anchor_rules.clear();
    state.tables.clear();
    state.tokens.clear();
    state.lingering_domains.clear();
    state.host_cache.clear();
  });
}

// "/etc/resolver/a" splits at the second slash into "etc" and "/resolver/a", giving
// ROOT/etc/upper/resolver/a. The path needs that second slash. Only files created or changed
// inside appear there, as untouched ones stay in the host's lower layer.
std::string Environment::HostPath(const std::string& inside) const {
  std::size_t slash = inside.find('/', 1);
  return fmt::format("{}/{}/upper{}", root_, inside.substr(1, slash - 1), inside.substr(slash));
}

}  // namespace tovik::standins
