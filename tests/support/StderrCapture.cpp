/*
 * Sends stderr through a pipe that a thread empties into text_, so long output does not block its
 * writer; restoring stderr ends that thread.
 */
#include "StderrCapture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

namespace zelto::test {

StderrCapture::StderrCapture() {
  if (pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  saved_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  // The spare write end is closed next, since while it stayed open the reader would not reach end
  // of file.
  dup2(fds_[1], STDERR_FILENO);
  ::close(fds_[1]);
  reader_ = std::thread([this] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
  });
}

StderrCapture::~StderrCapture() {
  collect();
}

std::string StderrCapture::collect() {
  // saved_ also marks that nothing was collected yet, so later calls skip to the text. The join
  // must precede the return because the reader appends without a lock.
  if (saved_ >= 0) {
    dup2(saved_, STDERR_FILENO);  // drops the last write end: the reader sees EOF
    ::close(saved_);
    saved_ = -1;
    reader_.join();
    ::close(fds_[0]);
  }
  return text_;
}

std::vector<std::string> StderrCapture::lines() {
  std::string all = collect();
  std::vector<std::string> out;
  size_t start = 0;
  while (start < all.size()) {
    size_t lf = all.find('\n', start);
    if (lf == std::string::npos) lf = all.size();
    out.push_back(all.substr(start, lf - start));
    start = lf + 1;
  }
  return out;
}

}  // namespace zelto::test
