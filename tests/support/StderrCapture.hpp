// Points fd 2 at a pipe while alive; collect() restores it and returns everything written.
#pragma once

#include <string>
#include <thread>
#include <vector>

namespace zelto::test {

class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string collect();
  // The collected text split at line feeds.
  std::vector<std::string> lines();

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
  std::thread reader_;
  std::string text_;
};

}  // namespace zelto::test
