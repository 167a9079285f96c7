#include "LumoraWeights/LumoraWeightArchiveWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <unordered_set>

#include "LumoraWeights/LumoraWeightArchiveFormat.h"
#include "Platform/Foundation/UUID.h"
#include "SafeTensorsKit/TextKey.h"

namespace LumoraWeights {

namespace {

using E = LumoraWeightArchiveError;
using Format = LumoraWeightArchiveFormat;

constexpr std::uint64_t signedLimit = 1ULL << 63;
constexpr std::size_t zeroBufferSize = 65536;

bool lessBytes(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

void put(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void putText(std::vector<std::uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

std::uint64_t entryLength(const LumoraWeightArchiveWriter::Prepared& p) {
  const auto& d = p.input->descriptor;
  return Format::entryFixedSize + p.nameBytes.size() + 8 * (d.shape.size() + d.originalDimensions.size());
}

// A failure of the file itself (a write, the close); reported as EIO with the temporary path.
struct FileFailure {};

// Owns the temporary file until it is published: closes and removes it on every early exit.
class TemporaryFile {
 public:
  TemporaryFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!published_) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::string& path() const { return path_; }

  void write(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      ssize_t done = ::write(fd_, data, size);
      if (done < 0) {
        if (errno == EINTR) continue;
        throw FileFailure{};
      }
      data += done;
      size -= static_cast<std::size_t>(done);
    }
  }
  void writeAt(const std::vector<std::uint8_t>& bytes, std::uint64_t offset) {
    std::size_t written = 0;
    while (written < bytes.size()) {
      ssize_t done = ::pwrite(fd_, bytes.data() + written, bytes.size() - written,
                              static_cast<off_t>(offset + written));
      if (done < 0) {
        if (errno == EINTR) continue;
        throw FileFailure{};
      }
      written += static_cast<std::size_t>(done);
    }
  }
  void writeZeros(std::uint64_t count) {
    static const std::array<std::uint8_t, zeroBufferSize> zeros{};
    while (count > 0) {
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, zeroBufferSize));
      write(zeros.data(), piece);
      count -= piece;
    }
  }
  void sync() {
    if (::fsync(fd_) != 0) throw E::io(path_, errno);
  }
  void close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw FileFailure{};
  }
  void markPublished() { published_ = true; }

 private:
  std::string path_;
  int fd_;
  bool published_ = false;
};

}  // namespace

LumoraWeightArchiveWriter::LumoraWeightArchiveWriter(std::string modelRevision, std::uint32_t payloadAlignment,
                                                     std::int64_t maximumChunkSize)
    : modelRevision_(std::move(modelRevision)), payloadAlignment_(payloadAlignment), maximumChunkSize_(maximumChunkSize) {
  // The reader refuses anything but non-empty UTF-8 without NUL; such a revision is never written.
  if (modelRevision_.empty() || modelRevision_.find('\0') != std::string::npos ||
      modelRevision_.size() > std::numeric_limits<std::uint32_t>::max() || !SafeTensorsKit::isValidUTF8(modelRevision_)) {
    throw E::invalidHeader("Invalid model revision");
  }
  if (!Format::isValidAlignment(payloadAlignment_)) throw E::invalidAlignment(payloadAlignment_);
  if (maximumChunkSize_ <= 0) throw E::invalidHeader("Chunk size must be positive");
}

void LumoraWeightArchiveWriter::write(std::span<const LumoraWeightArchiveTensorInput> inputs,
                                      const std::filesystem::path& destination) const {
  // Layout: everything is checked and placed before a file exists.
  std::vector<Prepared> prepared;
  prepared.reserve(inputs.size());
  for (const LumoraWeightArchiveTensorInput& input : inputs) {
    auto validated = input.descriptor.validate(payloadAlignment_);
    prepared.push_back(Prepared{&input, std::move(validated.nameBytes), validated.alignment, 0});
  }
  if (prepared.size() > std::numeric_limits<std::uint32_t>::max()) throw E::integerOverflow();
  std::stable_sort(prepared.begin(), prepared.end(),
                   [](const Prepared& a, const Prepared& b) { return lessBytes(a.nameBytes, b.nameBytes); });
  // Names compare as text; canonically equivalent names need not sort next to each other.
  std::unordered_set<std::string> seen;
  for (const Prepared& p : prepared) {
    if (!seen.insert(SafeTensorsKit::textKey(p.nameBytes)).second) throw E::duplicateName(p.nameBytes);
  }

  const std::uint64_t headerLength = Format::headerSize + modelRevision_.size();
  if (headerLength > std::numeric_limits<std::uint32_t>::max()) throw E::integerOverflow();
  std::uint64_t indexLength = Format::indexHeaderSize;
  for (const Prepared& p : prepared) {
    if (__builtin_add_overflow(indexLength, entryLength(p), &indexLength)) throw E::integerOverflow();
  }
  std::uint64_t metadataSize = 0;
  if (__builtin_add_overflow(headerLength, indexLength, &metadataSize)) throw E::integerOverflow();
  std::uint64_t position = metadataSize;
  for (Prepared& p : prepared) {
    if (!Format::isValidAlignment(p.alignment)) throw E::invalidAlignment(p.alignment);
    std::uint64_t rounded = 0;
    if (__builtin_add_overflow(position, static_cast<std::uint64_t>(p.alignment - 1), &rounded)) throw E::integerOverflow();
    rounded -= rounded % p.alignment;
    p.payloadOffset = rounded;
    if (__builtin_add_overflow(rounded, p.input->descriptor.payloadLength, &position)) throw E::integerOverflow();
  }
  if (position >= signedLimit) throw E::integerOverflow();

  std::vector<std::uint8_t> metadata;
  metadata.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(metadataSize, 1u << 26)));
  putText(metadata, Format::magic);
  put(metadata, Format::version, 4);
  put(metadata, headerLength, 4);
  put(metadata, headerLength, 8);
  put(metadata, indexLength, 8);
  put(metadata, prepared.size(), 8);
  put(metadata, payloadAlignment_, 4);
  put(metadata, modelRevision_.size(), 4);
  put(metadata, 0, 4);  // no source digest block
  metadata.insert(metadata.end(), 12, 0);
  putText(metadata, modelRevision_);
  putText(metadata, Format::indexMagic);
  put(metadata, Format::version, 4);
  put(metadata, prepared.size(), 4);
  for (const Prepared& p : prepared) {
    const LumoraWeightTensorDescriptor& d = p.input->descriptor;
    put(metadata, entryLength(p), 8);
    put(metadata, p.nameBytes.size(), 4);
    put(metadata, archiveDTypeCode(d.sourceDType), 2);
    put(metadata, static_cast<std::uint16_t>(d.storageEncoding), 2);
    put(metadata, d.shape.size(), 4);
    put(metadata, d.originalDimensions.size(), 4);
    put(metadata, p.payloadOffset, 8);
    put(metadata, d.payloadLength, 8);
    put(metadata, p.alignment, 4);
    put(metadata, d.quantization ? 1 : 0, 4);
    put(metadata, d.quantization ? d.quantization->groupSize : 0, 4);
    put(metadata, d.quantization ? archiveDTypeCode(d.quantization->scaleDType) : 0, 2);
    put(metadata, 0, 2);
    put(metadata, d.quantization ? d.quantization->paddedColumns : 0, 8);
    putText(metadata, p.nameBytes);
    for (std::int64_t v : d.shape) put(metadata, static_cast<std::uint64_t>(v), 8);
    for (std::int64_t v : d.originalDimensions) put(metadata, static_cast<std::uint64_t>(v), 8);
  }
  if (metadata.size() != metadataSize) throw E::invalidHeader("Internal metadata size mismatch");

  // Writing.
  std::filesystem::path directory = destination.parent_path();
  if (directory.empty()) directory = ".";
  // Appended piece by piece: GCC 12 misreports `"." + string` as an overlapping copy.
  std::string temporaryName = ".";
  temporaryName += destination.filename().string();
  temporaryName += ".";
  temporaryName += Platform::UUID::random().uuidString();
  temporaryName += ".tmp";
  const std::string temporaryPath = (directory / temporaryName).string();
  const int fd = ::open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw E::io(temporaryPath, errno);
  TemporaryFile file(temporaryPath, fd);
  try {
    file.writeZeros(metadataSize);
    std::uint64_t cursor = metadataSize;
    for (const Prepared& p : prepared) {
      const std::string& name = p.input->descriptor.name;
      const std::uint64_t length = p.input->descriptor.payloadLength;
      const auto& produce = p.input->producer.body;
      file.writeZeros(p.payloadOffset - cursor);
      std::uint64_t written = 0;
      while (written < length) {
        const std::int64_t budget =
            static_cast<std::int64_t>(std::min<std::uint64_t>(length - written, static_cast<std::uint64_t>(maximumChunkSize_)));
        std::optional<std::vector<std::uint8_t>> chunk = produce(budget);
        if (!chunk) throw E::producerEndedEarly(name, length, written);
        if (chunk->empty()) throw E::producerReturnedEmpty(name);
        if (chunk->size() > static_cast<std::uint64_t>(budget)) {
          throw E::producerChunkTooLarge(name, budget, static_cast<std::int64_t>(chunk->size()));
        }
        file.write(chunk->data(), chunk->size());
        written += chunk->size();
      }
      if (produce(maximumChunkSize_)) throw E::producerReturnedExtraBytes(name);
      cursor = p.payloadOffset + length;
    }
    file.sync();
    file.writeAt(metadata, 0);
    file.sync();
    file.close();
  } catch (const LumoraWeightArchiveError&) {
    throw;
  } catch (...) {
    // A failed write, a failed close or a producer's own error.
    throw E::io(temporaryPath, EIO);
  }

  if (::rename(temporaryPath.c_str(), destination.c_str()) != 0) throw E::io(destination.string(), errno);
  file.markPublished();

  const int directoryFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directoryFd < 0) throw E::io(directory.string(), errno);
  if (::fsync(directoryFd) != 0) {
    const int code = errno;
    ::close(directoryFd);
    throw E::io(directory.string(), code);
  }
  ::close(directoryFd);
}

}  // namespace LumoraWeights
