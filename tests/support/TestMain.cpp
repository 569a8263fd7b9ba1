#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

int main(int argc, char** argv) {
  // A peer reset must surface as an error, never kill the test process.
  std::signal(SIGPIPE, SIG_IGN);
  for (const char* var : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                          "all_proxy", "no_proxy", "NO_PROXY"}) {
    unsetenv(var);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
