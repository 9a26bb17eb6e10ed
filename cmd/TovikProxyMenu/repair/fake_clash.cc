// A stand-in Clash Verge Rev for the repair tests. Copied to X.app/Contents/MacOS/<name>, it
// appends "start <pid>" to the file "starts" beside the bundle, then waits. SIGTERM ends it unless
// a file "ignore-quit" lies beside the bundle. It holds none of the test's streams, so a test that
// ends early is not kept waiting for it, and it ends by itself after a minute.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

int main() {
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
  // X.app/Contents/MacOS/<name>: four levels up is the directory holding the bundle.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  const std::filesystem::path home = self.parent_path().parent_path().parent_path().parent_path();
  if (std::filesystem::exists(home / "ignore-quit")) ::signal(SIGTERM, SIG_IGN);
  std::ofstream(home / "starts", std::ios::app) << "start " << ::getpid() << "\n";
  for (int i = 0; i < 60; ++i) ::sleep(1);
  return 0;
}
