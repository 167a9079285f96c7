#pragma once
// The packs the application can download. Each kind has a built-in download inventory shipped
// among the application's resources; a descriptor is that inventory turned into the pack's name,
// remote folder, file list, sizes and the free space a fresh download needs. Descriptors are
// built once per process and kind; a failed build is tried again on the next request.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LumoraApp/NativeModelPackManifest.h"
#include "LumoraCore/Error.h"
#include "Platform/Json/Json.h"

namespace Lumora {

enum class MacModelDownloadKind { standard, imageLane, flux, castora, video };

LUMORA_RAW_ENUM(MacModelDownloadKind, {MacModelDownloadKind::standard, "standard"},
                {MacModelDownloadKind::imageLane, "imageLane"}, {MacModelDownloadKind::flux, "flux"},
                {MacModelDownloadKind::castora, "castora"}, {MacModelDownloadKind::video, "video"})

// The label of a kind in inventory messages; nothing for `flux`, whose download is blocked.
std::optional<std::string_view> inventoryLabel(MacModelDownloadKind kind);

// The unified memory a kind needs, in bytes; nothing when it has no requirement.
std::optional<std::uint64_t> memoryRequirementBytes(MacModelDownloadKind kind);

// "Requires N GB unified memory." when `physicalMemoryBytes` is below the kind's requirement,
// else nothing. The one-argument form reads this machine's physical memory.
std::optional<std::string> memoryRequirementMessage(MacModelDownloadKind kind, std::uint64_t physicalMemoryBytes);
std::optional<std::string> memoryRequirementMessage(MacModelDownloadKind kind);

// A download catalogue failure the user reads as it is.
class ModelDownloadError : public LumoraCore::Error {
 public:
  explicit ModelDownloadError(std::string reason) : Error(std::move(reason)) {}
  const std::string& reason() const { return message(); }
  bool operator==(const ModelDownloadError& other) const { return message() == other.message(); }
};

struct MacModelDownloadDescriptor {
  MacModelDownloadKind kind = MacModelDownloadKind::standard;
  std::string name;          // the pack's name; the download folder is named after it
  std::string remotePrefix;  // the remote folder, relative to the model download host
  std::string manifestData;  // the inventory exactly as read (a container's payload)
  std::optional<std::string> manifestName;  // the installed pack's manifest file; none for video
  std::vector<NativeModelPackManifest::FileEntry> files;
  std::uint64_t totalBytes = 0;
  std::uint64_t initialStorageBytes = 0;

  bool operator==(const MacModelDownloadDescriptor&) const = default;

  // The cached descriptor of `kind`, built from the resources folder on first use. Throws what
  // `build` throws; a failure is not cached.
  static MacModelDownloadDescriptor descriptor(MacModelDownloadKind kind);

  // Builds a descriptor from the inventory in `resourcesFolder`, without the cache. Throws
  // `ModelDownloadError` (blocked `flux`, missing inventory), `NativeModelPackError`
  // (`invalidInventory` for a bad prefix, file list, size or video/edit inventory), and the
  // reader's, decoder's and validators' errors unchanged.
  static MacModelDownloadDescriptor build(MacModelDownloadKind kind, const std::filesystem::path& resourcesFolder);

  // The inventory resource's file name of a kind ("native-model-pack.lumeta", ...); nothing for flux.
  static std::optional<std::string> inventoryResourceName(MacModelDownloadKind kind);

  // The free space a download needs when `present` of its `total` bytes are on disk: what is
  // left plus 2 GiB for the standard pack (installed by rename), plus the whole pack again for
  // the others (installed by copy). Throws `NativeModelPackError::invalidInventory` on overflow.
  static std::uint64_t requiredStorageBytes(MacModelDownloadKind kind, std::uint64_t total, std::uint64_t present);

  // The folder that holds this pack's partial download.
  std::filesystem::path downloadDirectory() const;

  // The remote folder's address: the model download host + the prefix's non-empty pieces.
  std::string remoteDirectoryURL() const;

  // The bytes of this pack already in the download folder (each file counts the larger of its
  // final and ".download" copies, at most its listed size). Throws
  // `NativeModelPackError::fileSizeMismatch` with the path of a candidate that is not a regular
  // file, `invalidInventory` on overflow, and attribute failures unchanged.
  std::uint64_t bytesPresent() const;

  // Reads the free bytes of the volume holding a folder; nothing when unknown.
  using CapacityReader = std::function<std::optional<std::int64_t>(const std::filesystem::path&)>;
  static std::optional<std::int64_t> availableCapacity(const std::filesystem::path& folder);

  // Creates the download folder's parent when missing and throws unless its volume has room for
  // what is still to be fetched: `ModelDownloadError` "Storage capacity is unavailable at <path>."
  // or `NativeModelPackError::insufficientStorage`.
  void requireStorage(const CapacityReader& capacity = availableCapacity) const;
};

// The model download host, an HTTPS address fixed when the application is built.
std::string_view modelDownloadHost();

// Whether the system's memory is under pressure: from /proc/pressure/memory, else from the
// share of available memory in /proc/meminfo; when neither can be read, writes a line to
// standard error and answers true so the idle engine is released.
bool isUnderMemoryPressure();

// The pressure level of a /proc/pressure/memory text: 1 normal, 2 warning (some stall over
// 10% in the last 10 s), 4 critical (full stall over 10%); nothing when the text is malformed.
std::optional<int> memoryPressureLevelFromPressureStall(std::string_view text);
// The level from a /proc/meminfo text: 2 when less than 10% of memory is available, 4 below
// 5%, else 1; nothing when the text lacks the two figures.
std::optional<int> memoryPressureLevelFromMeminfo(std::string_view text);

}  // namespace Lumora
