/*
 * Computes the SHA-256 of a file as lowercase hex, reading it in large chunks so that memory use
 * does not grow with the file. Each chunk is filled by repeated reads and fed to one running
 * digest until end of file. Failures and cancellation leave as TransferError, with small owner
 * types releasing the descriptor and the digest context on the way out.
 */
#include "Checksum.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <openssl/evp.h>

#include "TransferError.hpp"
#include "platform/CancelToken.hpp"

namespace zelto::Checksum {

namespace {

constexpr size_t chunkSize = 8 << 20;

struct Fd {
  int fd;
  ~Fd() { ::close(fd); }
};

struct MdCtx {
  // Allocation may give null, which the caller checks; EVP_MD_CTX_free accepts null.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~MdCtx() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

std::string sha256(const std::filesystem::path& path, const std::shared_ptr<CancelToken>& cancel) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) throw TransferError(DownloadError::io("cannot open " + path.string()));
  Fd fd{raw};
  ::posix_fadvise(fd.fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  MdCtx md;
  if (!md.ctx || EVP_DigestInit_ex(md.ctx, EVP_sha256(), nullptr) != 1) {
    throw TransferError::posix(ENOMEM);
  }
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(chunkSize);
  while (true) {
    // Fill the whole buffer where the file allows, so each digest update is large.
    size_t have = 0;
    bool eof = false;
    while (have < chunkSize) {
      // Checked before every read, not once per chunk, so a slow disk delays a cancel by one read
      // at most. A null token means the hash cannot be cancelled.
      if (cancel && cancel->isCancelled()) throw TransferError(DownloadError::cancelled());
      ssize_t n = ::read(fd.fd, buffer.get() + have, chunkSize - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw TransferError::posix(errno != 0 ? errno : EIO);
      if (n == 0) {
        eof = true;
        break;
      }
      have += static_cast<size_t>(n);
    }
    // Runs before the eof test, so a last, partly filled chunk is still counted. An empty file
    // skips it.
    if (have > 0 && EVP_DigestUpdate(md.ctx, buffer.get(), have) != 1) {
      throw TransferError::posix(EIO);
    }
    if (eof) break;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(md.ctx, digest, &length) != 1) throw TransferError::posix(EIO);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0x3f gives "3f".
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

}  // namespace zelto::Checksum
