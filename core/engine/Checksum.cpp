#include "engine/Checksum.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <memory>
#include <system_error>

#include <openssl/evp.h>

#include "base/Ascii.hpp"
#include "engine/TransferError.hpp"
#include "platform/CancelToken.hpp"
#include "platform/Fd.hpp"

namespace zelto::Checksum {

namespace {

constexpr size_t chunkSize = 4 << 20;

struct MdCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~MdCtx() { EVP_MD_CTX_free(ctx); }
};

// Fills the whole buffer where the file allows, so each digest update is large; fewer bytes
// only at the end of the file.
size_t fill(int fd, unsigned char* buffer, const std::shared_ptr<CancelToken>& cancel) {
  size_t have = 0;
  while (have < chunkSize) {
    if (cancel && cancel->isCancelled()) throw TransferError(DownloadError::cancelled());
    ssize_t n = ::read(fd, buffer + have, chunkSize - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw TransferError::posix(errno != 0 ? errno : EIO);
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  return have;
}

}  // namespace

std::string sha256(const std::filesystem::path& path, const std::shared_ptr<CancelToken>& cancel) {
  UniqueFd fd = openFd(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (!fd) throw TransferError(DownloadError::io("cannot open " + path.string()));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  MdCtx md;
  if (!md.ctx || EVP_DigestInit_ex(md.ctx, EVP_sha256(), nullptr) != 1) {
    throw TransferError::posix(ENOMEM);
  }
  auto current = std::make_unique_for_overwrite<unsigned char[]>(chunkSize);
  auto next = std::make_unique_for_overwrite<unsigned char[]>(chunkSize);
  size_t have = fill(fd.get(), current.get(), cancel);
  while (have > 0) {
    const bool last = have < chunkSize;
    // The next chunk is read on another thread while this one is hashed, so the copy out of
    // the page cache costs no time; a future's destructor waits, so no read outlives a throw.
    std::future<size_t> reading;
    if (!last) {
      try {
        reading = std::async(std::launch::async, fill, fd.get(), next.get(), cancel);
      } catch (const std::system_error&) {
        reading = std::async(std::launch::deferred, fill, fd.get(), next.get(), cancel);
      }
    }
    if (EVP_DigestUpdate(md.ctx, current.get(), have) != 1) throw TransferError::posix(EIO);
    if (cancel && cancel->isCancelled()) throw TransferError(DownloadError::cancelled());
    have = last ? 0 : reading.get();
    std::swap(current, next);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(md.ctx, digest, &length) != 1) throw TransferError::posix(EIO);
  return ascii::hex({digest, length});
}

}  // namespace zelto::Checksum
