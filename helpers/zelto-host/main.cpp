// zelto-host: the native-messaging host that Chromium-family browsers start for the Zelto
// extension (see README.md for the messages).
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/TransferError.hpp"
#include "manager/JobFile.hpp"
#include "platform/Fd.hpp"
#include "platform/Paths.hpp"

namespace {

// 1048576 bytes; a longer message is read and dropped without being stored.
constexpr uint32_t maxMessage = 1 << 20;

// eof and error are kept apart so that a browser closing between two messages ends the host with
// 0, while a message cut short ends it with 1.
enum class ReadStatus { ok, eof, error };

// Reads exactly n bytes; eof only when none came at all.
ReadStatus readExactly(void* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(STDIN_FILENO, static_cast<char*>(buf) + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return ReadStatus::error;
    if (r == 0) return got == 0 ? ReadStatus::eof : ReadStatus::error;
    got += static_cast<size_t>(r);
  }
  return ReadStatus::ok;
}

// Skips a body through one fixed buffer, so even the largest 32-bit length costs no more memory:
// 70000 bytes are read as 65536 and then 4464.
bool discard(uint64_t n) {
  char buf[65536];
  while (n > 0) {
    size_t chunk = n < sizeof buf ? static_cast<size_t>(n) : sizeof buf;
    if (readExactly(buf, chunk) != ReadStatus::ok) return false;
    n -= chunk;
  }
  return true;
}

bool reply(const nlohmann::json& message) {
  // The replace handler turns invalid UTF-8, which an error text may carry, into a replacement
  // character; the default handler would throw.
  std::string body = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto len = static_cast<uint32_t>(body.size());
  std::string frame(sizeof len, '\0');
  std::memcpy(frame.data(), &len, sizeof len);  // native byte order, as browsers use
  frame += body;
  return zelto::writeAll(STDOUT_FILENO, frame) == 0;
}

nlohmann::json failure(const std::string& text) {
  return {{"ok", false}, {"error", text}};
}

// Parsing comes first, so an invalid message does not create the inbox folder. The failures
// handled here become replies, and the host goes on to the next message.
nlohmann::json handle(const std::string& message, const std::filesystem::path& inbox) {
  auto job = zelto::JobFile::parse(message);
  if (!job) {
    return failure("invalid message: expected a JSON object with a \"url\" string");
  }
  if (int err = zelto::JobFile::makeInboxFolder(inbox); err != 0) {
    return failure("inbox not available: " + zelto::posixDescription(err));
  }
  try {
    zelto::JobFile::write(inbox, *job);
  } catch (const zelto::TransferError& e) {
    return failure("job not written: " + e.description());
  }
  return {{"ok", true}};
}

}  // namespace

int main() {
  // A browser that closed the port must end the host, not kill it mid-write.
  std::signal(SIGPIPE, SIG_IGN);
  auto inboxes = zelto::Paths::fromEnvironment().inboxDirs();
  if (inboxes.empty()) return 1;
  const std::filesystem::path inbox = inboxes.front();

  while (true) {
    uint32_t len = 0;
    ReadStatus st = readExactly(&len, sizeof len);
    if (st == ReadStatus::eof) return 0;
    if (st != ReadStatus::ok) return 1;
    if (len > maxMessage) {
      // The unwanted body must still be taken off the input, or its first bytes would be read as
      // the next length.
      if (!discard(len)) return 1;
      if (!reply(failure("message too large"))) return 1;
      continue;
    }
    std::string message(len, '\0');
    // Here even an eof is an error, since a length promised a body. A length of 0 skips the read
    // and the empty message still gets an answer.
    if (len > 0 && readExactly(message.data(), len) != ReadStatus::ok) return 1;
    if (!reply(handle(message, inbox))) return 1;
  }
}
