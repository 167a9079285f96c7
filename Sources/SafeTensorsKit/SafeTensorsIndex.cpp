#include "SafeTensorsKit/SafeTensorsIndex.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "Platform/Json/Json.h"
#include "SafeTensorsKit/DocumentReader.h"
#include "SafeTensorsKit/JSONDuplicateKeyValidator.h"
#include "SafeTensorsKit/TextKey.h"

namespace SafeTensorsKit {

namespace {

constexpr std::string_view weightMapKey = "weight_map";
constexpr std::string_view weightMapCodingKey = "weightMap";

std::vector<std::uint8_t> readWholeFile(const std::filesystem::path& url) {
  int fd = ::open(url.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw SafeTensorsError::invalidIndex("Could not read " + url.string() + ": " + std::strerror(errno));
  }
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      throw SafeTensorsError::invalidIndex("Could not read " + url.string() + ": " + std::strerror(code));
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  ::close(fd);
  return bytes;
}

bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }

// Member names are matched after snake_case-to-camelCase conversion: leading and trailing
// underscores stay, the first piece between underscores is lower-cased and the later ones
// are capitalised ("WEIGHT_MAP" fills `weightMap` too).
std::string camelCaseFromSnakeCase(const std::string& key) {
  std::size_t first = key.find_first_not_of('_');
  if (first == std::string::npos) return key;
  std::size_t last = key.find_last_not_of('_');
  std::string_view middle = std::string_view(key).substr(first, last - first + 1);
  if (middle.find('_') == std::string_view::npos) return key;
  std::string out = key.substr(0, first);
  bool firstPiece = true;
  std::size_t start = 0;
  while (start <= middle.size()) {
    std::size_t end = middle.find('_', start);
    if (end == std::string_view::npos) end = middle.size();
    std::string_view piece = middle.substr(start, end - start);
    if (!piece.empty()) {
      if (firstPiece) {
        for (char c : piece) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        firstPiece = false;
      } else {
        for (std::size_t i = 0; i < piece.size(); ++i) {
          char c = piece[i];
          if (i == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
          if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
          out.push_back(c);
        }
      }
    }
    start = end + 1;
  }
  out.append(key.substr(last + 1));
  return out;
}

std::map<std::string, std::string> decodeWeightMap(const DocumentReader::Document& document) {
  DocumentReader::requireObject(document, {});
  for (auto it = document.begin(); it != document.end(); ++it) {
    if (camelCaseFromSnakeCase(it.key()) != weightMapCodingKey) continue;
    return DocumentReader::decodeStringMap(DocumentReader::required(document, it.key(), {}),
                                           std::string(weightMapCodingKey));
  }
  DocumentReader::required(document, weightMapCodingKey, {});  // throws keyNotFound
  return {};
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-escapes decoded; no value when an escape is malformed or the result is not UTF-8.
std::optional<std::string> removingPercentEncoding(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexDigit(text[i + 1]);
    int low = hexDigit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  if (!isValidUTF8(out)) return std::nullopt;
  return out;
}

bool hasURLScheme(const std::string& text) {
  if (text.empty() || !isASCIILetter(text[0])) return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') return true;
    if (!(isASCIILetter(c) || isASCIIDigit(c) || c == '+' || c == '-' || c == '.')) return false;
  }
  return false;
}

}  // namespace

void SafeTensorsIndex::validateShardPath(const std::string& path) {
  if (path.empty()) throw SafeTensorsError::invalidShardPath(path);
  if (path.find('\0') != std::string::npos) throw SafeTensorsError::invalidShardPath(path);
  std::string decoded = removingPercentEncoding(path).value_or(path);
  for (char& c : decoded) {
    if (c == '\\') c = '/';
  }
  if (decoded.starts_with("/") || decoded.starts_with("absolute/")) throw SafeTensorsError::invalidShardPath(path);
  if (hasURLScheme(decoded)) throw SafeTensorsError::invalidShardPath(path);
  std::size_t start = 0;
  for (;;) {
    std::size_t end = decoded.find('/', start);
    std::string_view piece = std::string_view(decoded).substr(start, (end == std::string::npos ? decoded.size() : end) - start);
    if (piece.empty() || piece == "." || piece == "..") throw SafeTensorsError::invalidShardPath(path);
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

SafeTensorsIndex::SafeTensorsIndex(const std::filesystem::path& url) : SafeTensorsIndex(readWholeFile(url), url) {}

SafeTensorsIndex::SafeTensorsIndex(std::span<const std::uint8_t> data, std::optional<std::filesystem::path> sourceURL)
    : sourceURL_(std::move(sourceURL)) {
  JSONDuplicateKeyValidator scan(data);
  scan.recordMemberNames({std::string(weightMapKey)});
  scan.recordDuplicatesUpToDepth(1);
  try {
    scan.parseValue({});
    scan.skipWhitespace();
    if (!scan.atEnd()) throw JSONDuplicateKeyValidator::ValidationError(JSONDuplicateKeyValidator::ValidationError::Kind::malformed);
  } catch (const JSONDuplicateKeyValidator::ValidationError& failure) {
    throw SafeTensorsError::invalidIndex(failure.what());
  } catch (const Platform::Json::DecodingError& failure) {
    throw SafeTensorsError::invalidIndex(failure.fullDescription());
  }
  for (const auto& duplicate : scan.duplicates()) {
    if (duplicate.path.size() == 1 && duplicate.path[0] == weightMapKey) {
      throw SafeTensorsError::duplicateTensorName(duplicate.key);
    }
  }
  try {
    weightMap_ = decodeWeightMap(DocumentReader::parse(data));
  } catch (const Platform::Json::DecodingError& failure) {
    throw SafeTensorsError::invalidIndex(failure.fullDescription());
  }
  // Document order, so the first unsafe path in the file is the one reported.
  for (const std::string& name : scan.recordedMemberNames()) {
    auto it = weightMap_.find(name);
    if (it != weightMap_.end()) validateShardPath(it->second);
  }
  // The map may have come from a member spelt otherwise than "weight_map" ("weightMap"), whose
  // names were not recorded above: every path is checked all the same.
  for (const auto& [name, path] : weightMap_) validateShardPath(path);
}

std::string SafeTensorsIndex::shardPath(std::string_view tensorName) const {
  auto it = weightMap_.find(std::string(tensorName));
  if (it == weightMap_.end()) throw SafeTensorsError::tensorNotFound(std::string(tensorName));
  return it->second;
}

std::filesystem::path SafeTensorsIndex::shardURL(std::string_view tensorName,
                                                 const std::optional<std::filesystem::path>& baseDirectory) const {
  const std::string path = shardPath(tensorName);
  std::filesystem::path base;
  if (baseDirectory) {
    base = *baseDirectory;
  } else if (sourceURL_) {
    base = sourceURL_->parent_path();
    if (base.empty()) base = ".";
  } else {
    throw SafeTensorsError::invalidIndex("A source URL or base directory is required.");
  }
  std::string root = std::filesystem::absolute(base).lexically_normal().string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::string rootPath = root.back() == '/' ? root : root + "/";
  std::filesystem::path candidate = (std::filesystem::path(root) / path).lexically_normal();
  if (!candidate.string().starts_with(rootPath)) throw SafeTensorsError::invalidShardPath(path);
  return candidate;
}

}  // namespace SafeTensorsKit
