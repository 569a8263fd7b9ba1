// An absolute URL as given, taken apart by RFC 3986 (so "magnet:?..." works too).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelto {

class Url {
 public:
  struct QueryItem {
    std::string name;                  // percent-decoded
    std::optional<std::string> value;  // percent-decoded; none for "?flag"
    bool operator==(const QueryItem&) const = default;
  };

  Url() = default;
  // An absolute URL (with a scheme); none for anything else.
  static std::optional<Url> parse(std::string_view text);
  // "file://" + the percent-encoded absolute path.
  static Url fromFilePath(const std::filesystem::path& path);

  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }
  std::string scheme() const;  // lower-cased
  bool hasAuthority() const { return hasAuthority_; }
  std::string host() const;  // lower-cased, without brackets of an IPv6 literal
  std::optional<int> port() const;
  const std::string& rawPath() const { return path_; }
  std::string path() const;  // percent-decoded once (invalid escapes kept)
  std::optional<std::string> query() const { return query_; }
  std::vector<QueryItem> queryItems() const;
  // As Foundation gives it: the path decoded once; "/" for a root path, "" for none.
  std::string lastPathComponent() const;
  std::string pathExtension() const;
  bool isHTTP() const;  // http or https
  bool isFile() const { return scheme() == "file"; }
  std::optional<std::filesystem::path> filePath() const;

  bool operator==(const Url& o) const { return text_ == o.text_; }
  bool operator<(const Url& o) const { return text_ < o.text_; }

 private:
  std::string text_;
  std::string scheme_;
  bool hasAuthority_ = false;
  std::string host_;
  std::string port_;
  std::string path_;
  std::optional<std::string> query_;
};

// Percent-decoding; none when an escape is invalid.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace = false);
// Percent-decoding that keeps invalid escapes as they stand.
std::string percentDecodeLenient(std::string_view s);
std::string percentEncodePath(std::string_view s);

}  // namespace zelto
