#pragma once
// How drafts, requests and records name a picture the user brought in (an edit source, a mask
// picture, a style reference, a cloud input) without carrying its pixels.
//
// The reference importer reads the picture of a descriptor from `thumbnailReference` when that is
// set, otherwise from the file `filename` inside its storage folder. Nothing here checks a
// descriptor: it holds whatever it is given. Texts compare with ordinary text equality
// (canonically equivalent texts are equal; letter case counts).
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "LumoraDomain/GenerationSettings.h"
#include "Platform/Json/JsonFwd.h"
#include "Platform/Json/RawEnum.h"

namespace LumoraDomain {

// The identity of one reference picture. Any text is an identity, the empty text included.
// JSON: the bare string.
struct ReferenceAssetID {
  std::string rawValue;

  ReferenceAssetID() = default;
  explicit ReferenceAssetID(std::string text) : rawValue(std::move(text)) {}

  bool operator==(const ReferenceAssetID& other) const;

  static ReferenceAssetID fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
};

// How far the import of a picture has got.
// JSON: {"none": {}}, {"importing": {}}, {"ready": {}} or {"failed": {"reason": text}}. Reading
// needs exactly one of these case keys (other keys are ignored) holding an object, else it fails
// with "Invalid number of keys found, expected one.".
class ReferenceAssetState {
 public:
  // No import state is recorded.
  struct None {
    bool operator==(const None&) const = default;
  };
  // The import is under way.
  struct Importing {
    bool operator==(const Importing&) const = default;
  };
  // Imported; the importer gives this state, with the pixel size filled in, to every descriptor it makes.
  struct Ready {
    bool operator==(const Ready&) const = default;
  };
  // The import failed for `reason`.
  struct Failed {
    std::string reason;
    bool operator==(const Failed& other) const;
  };
  using Case = std::variant<None, Importing, Ready, Failed>;

  static ReferenceAssetState none() { return ReferenceAssetState(None{}); }
  static ReferenceAssetState importing() { return ReferenceAssetState(Importing{}); }
  static ReferenceAssetState ready() { return ReferenceAssetState(Ready{}); }
  static ReferenceAssetState failed(std::string reason) { return ReferenceAssetState(Failed{std::move(reason)}); }

  const Case& value() const { return value_; }
  bool isReady() const { return std::holds_alternative<Ready>(value_); }
  // The reason of a failed import; no value for the other states.
  std::optional<std::string> failureReason() const;

  bool operator==(const ReferenceAssetState&) const = default;

  static ReferenceAssetState fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;

 private:
  explicit ReferenceAssetState(Case value) : value_(std::move(value)) {}
  Case value_;
};

// One reference picture. Construct with the six fields in order:
//   ReferenceAssetDescriptor{id, filename, originalFilename, thumbnailReference, pixelDimensions, state}
// JSON keys are the field names; "originalFilename", "thumbnailReference" and "pixelDimensions"
// are written only when present and read as absent when missing or null; the others are required.
struct ReferenceAssetDescriptor {
  ReferenceAssetID id;
  // Name of the stored copy inside the importer's storage folder.
  std::string filename;
  // Name of the file the user brought in.
  std::optional<std::string> originalFilename;
  // File-system path to read the picture from instead of the stored copy.
  std::optional<std::string> thumbnailReference;
  // Width and height in pixels, once known.
  std::optional<PixelDimensions> pixelDimensions;
  ReferenceAssetState state = ReferenceAssetState::none();

  bool operator==(const ReferenceAssetDescriptor& other) const;

  static ReferenceAssetDescriptor fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path);
  Platform::Json::Value toJson() const;
};

}  // namespace LumoraDomain

// Consistent with the equality: hashes the canonical (NFC) form of the text.
template <>
struct std::hash<LumoraDomain::ReferenceAssetID> {
  std::size_t operator()(const LumoraDomain::ReferenceAssetID& id) const;
};
