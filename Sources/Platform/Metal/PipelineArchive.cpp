#include "Platform/Metal/PipelineArchive.h"

#include <fcntl.h>
#include <sys/random.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "Platform/Metal/Device.h"
#include "Platform/Metal/Error.h"

namespace mtl {

namespace {

constexpr char kMagic[8] = {'L', 'U', 'M', 'C', 'L', 'A', 'R', '1'};
constexpr const char* kKeyDomain = "lumora-opencl-program-v1";

[[noreturn]] void corrupt(const std::filesystem::path& path, const std::string& reason) {
  throw Error::layer(ErrorCode::archiveCorrupt, "Archive::read", path.string() + ": " + reason);
}

void appendLittleEndian(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

uint64_t readLittleEndian(const std::string& data, size_t offset, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(static_cast<unsigned char>(data[offset + i])) << (8 * i);
  return value;
}

}  // namespace

ProgramKey programKey(const std::string& deviceIdentity, const std::string& buildOptions, const std::string& source) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  const char zero = '\0';
  bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(context.get(), kKeyDomain, std::strlen(kKeyDomain)) == 1;
  for (const std::string* part : {&deviceIdentity, &buildOptions, &source}) {
    ok = ok && EVP_DigestUpdate(context.get(), &zero, 1) == 1;
    ok = ok && EVP_DigestUpdate(context.get(), part->data(), part->size()) == 1;
  }
  ProgramKey key{};
  unsigned int length = 0;
  ok = ok && EVP_DigestFinal_ex(context.get(), key.data(), &length) == 1 && length == key.size();
  if (!ok) throw Error::layer(ErrorCode::unsupported, "programKey", "SHA-256 is unavailable");
  return key;
}

std::shared_ptr<PipelineDataSetSerializer> Device::makePipelineDataSetSerializer(
    const PipelineDataSetSerializerDescriptor& descriptor) {
  return std::make_shared<PipelineDataSetSerializer>(descriptor);
}

std::shared_ptr<Archive> Device::makeArchive(const std::filesystem::path& path) { return Archive::read(path); }

PipelineDataSetSerializer::PipelineDataSetSerializer(const PipelineDataSetSerializerDescriptor& descriptor)
    : configuration_(descriptor.configuration) {}

bool PipelineDataSetSerializer::capturesBinaries() const {
  return (configuration_ & static_cast<uint32_t>(PipelineDataSetSerializerConfiguration::captureBinaries)) != 0;
}

void PipelineDataSetSerializer::capture(const ProgramKey& key, std::vector<uint8_t> binary) {
  std::lock_guard lock(lock_);
  entries_[key] = std::move(binary);
}

size_t PipelineDataSetSerializer::entryCount() const {
  std::lock_guard lock(lock_);
  return entries_.size();
}

void PipelineDataSetSerializer::serializeAsArchiveAndFlush(const std::filesystem::path& path) const {
  const char* call = "serializeAsArchiveAndFlush";
  std::string bytes(kMagic, sizeof kMagic);
  {
    std::lock_guard lock(lock_);
    appendLittleEndian(bytes, entries_.size(), 4);
    for (const auto& [key, binary] : entries_) {
      bytes.append(reinterpret_cast<const char*>(key.data()), key.size());
      appendLittleEndian(bytes, binary.size(), 8);
      bytes.append(reinterpret_cast<const char*>(binary.data()), binary.size());
    }
  }
  // Published atomically: a temporary name of its own in the same folder (two processes saving
  // at once never share one), written and flushed, renamed over the archive, then the folder
  // flushed so the rename survives a crash.
  std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  unsigned char random[8] = {};
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    throw Error::layer(ErrorCode::invalidArgument, call, std::string("no random bytes: ") + std::strerror(errno));
  }
  std::string suffix;
  for (unsigned char byte : random) {
    const char* digits = "0123456789abcdef";
    suffix += digits[byte >> 4];
    suffix += digits[byte & 15];
  }
  std::string temporaryName = ".";
  temporaryName += path.filename().string();
  temporaryName += ".";
  temporaryName += suffix;
  temporaryName += ".tmp";
  std::filesystem::path temporary = folder / temporaryName;
  auto fail = [&](const std::filesystem::path& where, int code) {
    ::unlink(temporary.c_str());
    throw Error::layer(ErrorCode::invalidArgument, call, where.string() + ": " + std::strerror(code));
  };
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw Error::layer(ErrorCode::invalidArgument, call, temporary.string() + ": " + std::strerror(errno));
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int saved = n < 0 ? errno : EIO;
      ::close(fd);
      fail(temporary, saved);
    }
    written += static_cast<size_t>(n);
  }
  int syncResult = ::fsync(fd);
  int saved = errno;
  if (::close(fd) != 0 && syncResult == 0) {
    syncResult = -1;
    saved = errno;
  }
  if (syncResult != 0) fail(temporary, saved);
  if (::rename(temporary.c_str(), path.c_str()) != 0) fail(path, errno);
  int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) throw Error::layer(ErrorCode::invalidArgument, call, folder.string() + ": " + std::strerror(errno));
  int folderSync = ::fsync(directory);
  saved = errno;
  ::close(directory);
  if (folderSync != 0) throw Error::layer(ErrorCode::invalidArgument, call, folder.string() + ": " + std::strerror(saved));
}

std::shared_ptr<Archive> Archive::read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error::layer(ErrorCode::invalidArgument, "Archive::read", path.string() + ": cannot be opened");
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw Error::layer(ErrorCode::invalidArgument, "Archive::read", path.string() + ": cannot be read");
  const std::string data = buffer.str();

  auto archive = std::shared_ptr<Archive>(new Archive());
  archive->path_ = path;
  if (data.size() < sizeof kMagic + 4) {
    corrupt(path, "header needs 12 bytes, the file has " + std::to_string(data.size()));
  }
  if (std::memcmp(data.data(), kMagic, sizeof kMagic) != 0) corrupt(path, "magic is not LUMCLAR1");
  uint64_t count = readLittleEndian(data, sizeof kMagic, 4);
  size_t offset = sizeof kMagic + 4;
  for (uint64_t entry = 0; entry < count; ++entry) {
    size_t remaining = data.size() - offset;
    if (remaining < 32 + 8) {
      corrupt(path, "entry " + std::to_string(entry) + " header needs 40 bytes, " + std::to_string(remaining) +
                        " remain");
    }
    ProgramKey key{};
    std::memcpy(key.data(), data.data() + offset, key.size());
    uint64_t length = readLittleEndian(data, offset + 32, 8);
    offset += 40;
    remaining = data.size() - offset;
    if (length > remaining) {
      corrupt(path, "entry " + std::to_string(entry) + " length " + std::to_string(length) + " exceeds the " +
                        std::to_string(remaining) + " bytes remaining");
    }
    archive->entries_[key] = std::vector<uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(offset),
                                                  data.begin() + static_cast<std::ptrdiff_t>(offset + length));
    offset += length;
  }
  if (offset != data.size()) {
    corrupt(path, std::to_string(data.size() - offset) + " bytes follow the last of " + std::to_string(count) + " entries");
  }
  return archive;
}

const std::vector<uint8_t>* Archive::binary(const ProgramKey& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace mtl
