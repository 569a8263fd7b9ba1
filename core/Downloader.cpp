#include "Downloader.hpp"

#include <sys/stat.h>

#include <random>
#include <string>
#include <system_error>

#include "PartClaims.hpp"
#include "ResumeStore.hpp"
#include "platform/FileOps.hpp"
#include "platform/SafePath.hpp"

namespace zelto {

namespace fs = std::filesystem;

namespace {

fs::path withSuffix(const fs::path& p, const char* suffix) {
  fs::path r = p;
  r += suffix;
  return r;
}

// Cuts at a UTF-8 character boundary so the name stays valid text.
std::string cutUtf8(std::string s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  size_t n = maxBytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

// Stem and extension as the naming sees them: a leading dot starts no extension.
void splitName(const std::string& name, std::string& stem, std::string& ext) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) {
    stem = name;
    ext.clear();
  } else {
    stem = name.substr(0, dot);
    ext = name.substr(dot + 1);
  }
}

std::string numberedName(const std::string& stem, const std::string& ext, int n) {
  std::string tag = " (" + std::to_string(n) + ")";
  if (!ext.empty() && tag.size() + 1 + ext.size() < Downloader::maxNameBytes) {
    std::string tail = tag + "." + ext;
    return cutUtf8(stem, Downloader::maxNameBytes - tail.size()) + tail;
  }
  // An extension too long to keep is cut together with the stem.
  std::string whole = ext.empty() ? stem : stem + "." + ext;
  return cutUtf8(whole, Downloader::maxNameBytes - tag.size()) + tag;
}

std::string randomUuid() {
  std::random_device rd;
  std::mt19937_64 gen((static_cast<uint64_t>(rd()) << 32) ^ rd());
  uint64_t hi = gen(), lo = gen();
  hi = (hi & ~0xF000ULL) | 0x4000ULL;              // version 4
  lo = (lo & ~(0xC0ULL << 56)) | (0x80ULL << 56);  // RFC 4122 variant
  char buf[37];
  std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                static_cast<unsigned>(lo >> 48),
                static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
  return buf;
}

bool isFolder(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A name is free when neither it, its part file nor a running download's claim is there.
bool nameFree(const fs::path& p) {
  fs::path part = withSuffix(p, ".part");
  return !pathTaken(p) && !pathTaken(part) && !PartClaims::shared().isClaimed(part);
}

}  // namespace

fs::path Downloader::uniqueURL(const fs::path& path) {
  fs::path folder = path.parent_path();
  std::string stem, ext;
  splitName(path.filename().string(), stem, ext);
  for (int n = 1; n <= 10000; ++n) {
    fs::path candidate = folder / numberedName(stem, ext, n);
    if (nameFree(candidate)) return candidate;
  }
  std::string name = randomUuid() + "-" + path.filename().string();
  return folder / cutUtf8(name, maxNameBytes);
}

fs::path Downloader::resolveDestination(const fs::path& to, const RemoteInfo& info) {
  std::error_code ec;
  fs::path base;
  bool toNamesFile = false;
  auto inFolder = [&](const fs::path& dir) {
    auto joined = appendComponent(dir, info.suggestedFilename);
    return joined ? *joined : dir / "download";
  };
  if (isFolder(to)) {
    base = inFolder(to);
  } else if (!to.empty() && to.native().back() == '/') {
    fs::create_directories(to, ec);
    base = inFolder(to);
  } else {
    if (to.has_parent_path()) fs::create_directories(to.parent_path(), ec);
    base = to;
    toNamesFile = true;
  }

  fs::path part = withSuffix(base, ".part");
  // A part file that a running download holds is never shared.
  if (PartClaims::shared().isClaimed(part)) return uniqueURL(base);
  const fs::path record = withSuffix(base, ".zelto");
  if (pathTaken(record)) {
    // A record of another URL belongs to another download (a paused one, say): resuming
    // would fail its check and delete that download's files.
    if (!toNamesFile) {
      auto loaded = ResumeStore::load(record);
      if (loaded && loaded->url != info.originalURL.text() && loaded->url != info.finalURL.text()) {
        return uniqueURL(base);
      }
    }
    return base;
  }
  // A lone part file is ours only when `to` named this file (the download's own earlier
  // destination); other programs leave "name.part" files too.
  if (pathTaken(part)) return toNamesFile ? base : uniqueURL(base);
  if (pathTaken(base)) return uniqueURL(base);
  return base;
}

std::optional<int64_t> Downloader::fileSize(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace zelto
