#include "LumoraImageIO/ReferenceAssetImporter.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "LumoraImageIO/StagedFile.h"

namespace LumoraImageIO {

namespace G = Platform::Graphics;
using Kind = ReferenceAssetImportError::Kind;
using LumoraDomain::ReferenceAssetDescriptor;

namespace {

std::string prefix(Kind kind) {
  switch (kind) {
    case Kind::unreadableFile: return "Couldn\u2019t read picture: ";
    case Kind::undecodableImage: return "Couldn\u2019t decode picture: ";
    case Kind::unsupportedAlphaLayout: return "";
    case Kind::unsupportedImageType: return "PNG or JPEG required: ";
    case Kind::storageDirectoryUnavailable: return "Picture storage unavailable: ";
    case Kind::writeFailed: return "Picture storage failed: ";
  }
  return "";
}

ReferenceAssetImportError failure(Kind kind, std::string text) { return ReferenceAssetImportError(kind, std::move(text)); }

// The whole file, or the errno of the failure.
std::vector<std::uint8_t> readFile(const std::filesystem::path& path, int& error) {
  error = 0;
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    error = EISDIR;
    return {};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = errno != 0 ? errno : ENOENT;
    return {};
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) {
    error = EIO;
    return {};
  }
  std::string s = std::move(buffer).str();
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

}  // namespace

ReferenceAssetImportError::ReferenceAssetImportError(Kind kind, std::string text)
    : LumoraCore::Error(prefix(kind) + text), kind_(kind), text_(std::move(text)) {}

const std::vector<G::ImageType>& ReferenceAssetImporter::supportedTypes() {
  static const std::vector<G::ImageType> types{G::ImageType::png, G::ImageType::jpeg};
  return types;
}

G::ImageRef ReferenceAssetImporter::upright(const G::ImageRef& image, std::uint32_t orientation) {
  if (orientation < 2 || orientation > 8) throw G::ImageCodecError("orientation out of range");
  const std::int64_t W = image->width(), H = image->height();
  const bool swap = orientation >= 5;
  const std::int64_t ow = swap ? H : W, oh = swap ? W : H;
  const std::vector<std::uint8_t> src = G::renderPremultipliedRGBA8(*image);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(ow * oh * 4));
  for (std::int64_t y = 0; y < oh; ++y) {
    for (std::int64_t x = 0; x < ow; ++x) {
      std::int64_t sx = 0, sy = 0;
      switch (orientation) {
        case 2: sx = W - 1 - x, sy = y; break;
        case 3: sx = W - 1 - x, sy = H - 1 - y; break;
        case 4: sx = x, sy = H - 1 - y; break;
        case 5: sx = y, sy = x; break;
        case 6: sx = y, sy = H - 1 - x; break;
        case 7: sx = W - 1 - y, sy = H - 1 - x; break;
        default: sx = W - 1 - y, sy = x; break;
      }
      std::memcpy(out.data() + (y * ow + x) * 4, src.data() + (sy * W + sx) * 4, 4);
    }
  }
  return G::Image::rgba8(ow, oh, std::move(out), G::AlphaInfo::premultipliedLast);
}

ReferenceAssetDescriptor ReferenceAssetImporter::importPicture(const std::filesystem::path& at,
                                                               const LumoraDomain::ReferenceAssetID& id) const {
  int error = 0;
  std::vector<std::uint8_t> data = readFile(at, error);
  if (error != 0) throw failure(Kind::unreadableFile, at.string() + ": " + std::strerror(error));
  return importPicture(data, at.filename().string(), id);
}

ReferenceAssetDescriptor ReferenceAssetImporter::importPicture(std::span<const std::uint8_t> data,
                                                               const std::string& name,
                                                               const LumoraDomain::ReferenceAssetID& id) const {
  const auto type = G::sniffImageType(data);
  // A recognised type other than PNG or JPEG is refused as such, before any decoding.
  if (type && type != G::ImageType::png && type != G::ImageType::jpeg) throw failure(Kind::unsupportedImageType, name);
  G::DecodedImage decoded;
  try {
    decoded = G::decodeImage(data);
  } catch (const G::ImageCodecError&) {
    throw failure(Kind::undecodableImage, name);
  }
  const auto extension = G::preferredExtension(decoded.type);
  if (!extension) throw failure(Kind::unsupportedImageType, name);

  std::vector<std::uint8_t> stored(data.begin(), data.end());
  std::int64_t width = decoded.image->width(), height = decoded.image->height();
  // Only 2-8 name a turn or flip; 0 and larger values occur in real camera files and mean nothing,
  // so such pictures are taken as upright.
  if (decoded.orientation && *decoded.orientation >= 2 && *decoded.orientation <= 8) {
    try {
      auto turned = upright(decoded.image, *decoded.orientation);
      stored = decoded.type == G::ImageType::png ? G::encodePNG(*turned) : G::encodeJPEG(*turned);
      width = turned->width();
      height = turned->height();
    } catch (const G::ImageCodecError&) {
      throw failure(Kind::undecodableImage, name);
    }
  }

  const std::string filename = id.rawValue + "." + std::string(*extension);
  const std::filesystem::path file = storedFileURL(filename);
  std::error_code ec;
  std::filesystem::create_directories(directory_, ec);
  if (ec || !std::filesystem::is_directory(directory_, ec)) {
    throw failure(Kind::storageDirectoryUnavailable, directory_.string());
  }
  if (int error = writeFileAtomically(file, stored)) {
    throw failure(Kind::writeFailed, file.string() + ": " + std::strerror(error));
  }
  return ReferenceAssetDescriptor{id,
                                  filename,
                                  name,
                                  std::filesystem::absolute(file, ec).string(),
                                  LumoraDomain::PixelDimensions{width, height},
                                  LumoraDomain::ReferenceAssetState::ready()};
}

std::filesystem::path ReferenceAssetImporter::storedFileURL(const std::string& filename) const {
  if (filename.empty() || filename == "." || filename == ".." || filename.find('/') != std::string::npos ||
      filename.find('\0') != std::string::npos) {
    throw failure(Kind::writeFailed, "Invalid stored picture filename: " + filename);
  }
  return directory_ / filename;
}

std::filesystem::path ReferenceAssetImporter::fileURL(const ReferenceAssetDescriptor& descriptor) const {
  if (descriptor.thumbnailReference) return std::filesystem::path(*descriptor.thumbnailReference);
  return storedFileURL(descriptor.filename);
}

std::vector<std::uint8_t> ReferenceAssetImporter::readData(const ReferenceAssetDescriptor& descriptor) const {
  const std::filesystem::path file = fileURL(descriptor);
  int error = 0;
  std::vector<std::uint8_t> data = readFile(file, error);
  if (error != 0) throw failure(Kind::unreadableFile, file.string() + ": " + std::strerror(error));
  if (data.empty()) throw failure(Kind::undecodableImage, descriptor.filename);
  return data;
}

DecodedRGBA8 ReferenceAssetImporter::decodedPixels(const ReferenceAssetDescriptor& descriptor) const {
  std::vector<std::uint8_t> data = readData(descriptor);
  try {
    auto decoded = G::decodeImage(data);
    return DecodedRGBA8{G::renderPremultipliedRGBA8(*decoded.image), decoded.image->width(), decoded.image->height()};
  } catch (const G::ImageCodecError&) {
    throw failure(Kind::undecodableImage, descriptor.filename);
  }
}

void ReferenceAssetImporter::removeStoredPicture(const ReferenceAssetDescriptor& descriptor) const {
  const std::filesystem::path file = storedFileURL(descriptor.filename);
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return;  // already gone
    throw failure(Kind::writeFailed, file.string() + ": " + std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) {
    // The prefix comes from the case; the text says only what went wrong.
    throw failure(Kind::writeFailed, file.string() + ": Stored picture is not a file: " + file.string());
  }
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    throw failure(Kind::writeFailed, file.string() + ": " + std::strerror(errno));
  }
}

void ReferenceAssetImporter::unpremultiply(std::vector<std::uint8_t>& bytes) {
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    const unsigned a = bytes[i + 3];
    if (a == 0 || a == 255) continue;
    for (std::size_t c = 0; c < 3; ++c) bytes[i + c] = static_cast<std::uint8_t>(std::min(255u, bytes[i + c] * 255u / a));
  }
}

DecodedRGBA8 ReferenceAssetImporter::decodeRGBA8(std::span<const std::uint8_t> data, const std::string& label) {
  G::DecodedImage decoded;
  try {
    decoded = G::decodeImage(data);
  } catch (const G::ImageCodecError&) {
    throw failure(Kind::undecodableImage, label);
  }
  const G::Image& image = *decoded.image;
  const std::int64_t w = image.width(), h = image.height();
  const bool exact = image.bitsPerComponent() == 8 && image.bitsPerPixel() == 32 &&
                     image.alphaInfo() == G::AlphaInfo::last && image.bytesPerRow() >= static_cast<std::size_t>(w) * 4;
  if (exact) {
    const std::size_t rowBytes = static_cast<std::size_t>(w) * 4;
    if (image.bytes().size() < (static_cast<std::size_t>(h) - 1) * image.bytesPerRow() + rowBytes) {
      throw failure(Kind::undecodableImage, label + ": straight RGBA decode returned short pixel rows");
    }
    DecodedRGBA8 out{{}, w, h};
    out.bytes.reserve(rowBytes * static_cast<std::size_t>(h));
    for (std::int64_t y = 0; y < h; ++y) {
      const auto* row = image.bytes().data() + static_cast<std::size_t>(y) * image.bytesPerRow();
      out.bytes.insert(out.bytes.end(), row, row + rowBytes);
    }
    return out;
  }
  if (G::carriesAlpha(image.alphaInfo())) {
    throw failure(Kind::unsupportedAlphaLayout, label + ": alpha-bearing image decoded as " +
                                                    std::string(G::toString(image.alphaInfo())) + " at " +
                                                    std::to_string(image.bitsPerComponent()) +
                                                    " bits per component, with no exact straight RGBA8 path");
  }
  DecodedRGBA8 out{G::renderPremultipliedRGBA8(image), w, h};
  unpremultiply(out.bytes);
  return out;
}

}  // namespace LumoraImageIO
