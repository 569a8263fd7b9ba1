// Streaming SHA-256 of a file.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace zelto {

class CancelToken;

namespace Checksum {

// 64 lower-case hex digits. Throws TransferError: DownloadError::io("cannot open <path>") when
// the file cannot be opened, a PosixError when a read fails, DownloadError::cancelled() once
// cancel is set (checked between reads of 4 MiB).
std::string sha256(const std::filesystem::path& path,
                   const std::shared_ptr<CancelToken>& cancel = nullptr);

}  // namespace Checksum
}  // namespace zelto
