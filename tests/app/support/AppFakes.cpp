/*
 * Holds the callbacks given to the faked ports until a test plays the answer, and lets the
 * pasteboard refuse a write.
 */
#include "AppFakes.hpp"

namespace zelto::test {

bool FakePasteboard::setText(const std::string& t) {
  ++writes;
  ++count;
  content.reset();
  if (refuses) return false;
  content = t;
  return true;
}

void FakeNotifications::post(const NotificationRequest& request,
                             std::function<void(const std::string&)> onError) {
  posted.push_back(request);
  pendingErrors.push_back(std::move(onError));
}

void FakeNotifications::answerErrors(const std::string& description) {
  // Taken out first, since a callback may post again and add to the vector while it is walked.
  auto pending = std::move(pendingErrors);
  pendingErrors.clear();
  for (auto& fn : pending) fn(description);
}

void FakeFileChooser::confirm(const std::vector<Url>& files) {
  auto fn = std::move(pending);
  pending = nullptr;
  if (fn) fn(files);
}

}  // namespace zelto::test
