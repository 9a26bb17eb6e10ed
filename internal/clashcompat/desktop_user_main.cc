// The editor refuses the root user, so its tests run as an unprivileged user: started as root,
// the test program starts itself again through setpriv as nobody (65534). Only the tests of the
// suite RootUser, picked by name, stay root, to show the refusal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
  bool root_tests = false;
  for (int i = 1; i < argc; ++i) {
    root_tests = root_tests || std::string_view(argv[i]).starts_with("--gtest_filter=RootUser.");
  }
  if (::geteuid() == 0 && !root_tests) {
    std::vector<char*> args{const_cast<char*>("setpriv"), const_cast<char*>("--reuid=65534"),
                            const_cast<char*>("--regid=65534"), const_cast<char*>("--clear-groups"),
                            const_cast<char*>("--")};
    args.insert(args.end(), argv, argv + argc);
    args.push_back(nullptr);
    ::execvp("setpriv", args.data());
    std::perror("setpriv");
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
