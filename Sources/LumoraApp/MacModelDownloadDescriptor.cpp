#include "LumoraApp/MacModelDownloadDescriptor.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "LumoraApp/FileSystemSupport.h"
#include "LumoraApp/MacModelLibrary.h"
#include "LumoraApp/MacStorageLocations.h"
#include "LumoraApp/NativeModelPackError.h"
#include "LumoraApp/PackMetadata.h"
#include "LumoraDomain/GoodHighPackManifest.h"
#include "Platform/Foundation/FileManager.h"
#include "Platform/Foundation/Resources.h"

namespace Lumora {

namespace fs = std::filesystem;
using Platform::Json::KeyedReader;
using Platform::Json::Value;

namespace {

constexpr std::uint64_t gibibyte = 1ull << 30;

struct Inventory {
  std::string name;
  std::optional<std::string> manifestName;
  std::vector<NativeModelPackManifest::FileEntry> files;
};

Inventory readStandard(const std::string& bytes) {
  NativeModelPackManifest manifest = NativeModelPackManifest::decode(bytes);
  manifest.validate();
  return {manifest.version, std::string(NativeModelPackManifest::fileName), manifest.files};
}

Inventory readImageLane(const std::string& bytes) {
  auto manifest = LumoraDomain::GoodHighPackManifest::fromJson(Platform::Json::parse(bytes), {});
  manifest.validate();
  Inventory inventory{manifest.version, std::string(LumoraDomain::GoodHighPackManifest::fileName), {}};
  for (const auto& file : manifest.files) inventory.files.push_back({file.path, file.bytes, "payload"});
  return inventory;
}

// The approved edit pack contract, as far as the catalogue needs it: its file list, whose byte
// counts the contract writes as signed integers.
Inventory readCastora(const std::string& bytes) {
  const Value document = Platform::Json::parse(bytes);
  KeyedReader reader(document, {});
  const Value* files = reader.find("files");
  if (files == nullptr) reader.throwKeyNotFound("files");
  if (!files->is_array()) Platform::Json::throwTypeMismatch(reader.pathOf("files"), "an array", *files);
  Inventory inventory{"castora-turbo-realaesthetics-060", "pack.json", {}};
  for (std::size_t i = 0; i < files->size(); ++i) {
    KeyedReader file((*files)[i], Platform::Json::indexPath(reader.pathOf("files"), i));
    auto path = file.required<std::string>("path");
    auto size = file.required<std::int64_t>("bytes");
    if (size < 0) throw NativeModelPackError::invalidInventory();
    inventory.files.push_back({std::move(path), static_cast<std::uint64_t>(size), "payload"});
  }
  return inventory;
}

constexpr std::size_t videoPackFileCount = 3024;

Inventory readVideo(const std::string& bytes) {
  const Value document = Platform::Json::parse(bytes);
  KeyedReader reader(document, {});
  const auto schemaVersion = reader.required<std::int64_t>("schemaVersion");
  const Value* files = reader.find("files");
  if (files == nullptr) reader.throwKeyNotFound("files");
  if (!files->is_array()) Platform::Json::throwTypeMismatch(reader.pathOf("files"), "an array", *files);
  Inventory inventory{"vuzedoz-h3", std::nullopt, {}};
  for (std::size_t i = 0; i < files->size(); ++i) {
    KeyedReader file((*files)[i], Platform::Json::indexPath(reader.pathOf("files"), i));
    inventory.files.push_back({file.required<std::string>("path"), file.required<std::uint64_t>("bytes"), "payload"});
  }
  if (schemaVersion != 1 || inventory.files.size() != videoPackFileCount) throw NativeModelPackError::invalidInventory();
  return inventory;
}

bool isValidRemotePrefix(const std::string& prefix) {
  if (prefix.empty() || prefix.front() == '/') return false;
  std::stringstream pieces(prefix);
  std::string piece;
  while (std::getline(pieces, piece, '/')) {
    if (piece == "..") return false;
  }
  return true;
}

std::vector<std::string> prefixPieces(const std::string& prefix) {
  std::vector<std::string> out;
  std::stringstream pieces(prefix);
  std::string piece;
  while (std::getline(pieces, piece, '/')) {
    if (!piece.empty()) out.push_back(piece);
  }
  return out;
}

// Percent-encodes everything but the characters a URL path piece may hold as they are.
std::string encodePathPiece(std::string_view piece) {
  static constexpr std::string_view plain =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,;=:@";
  std::string out;
  for (unsigned char c : piece) {
    if (plain.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      char buffer[4];
      std::snprintf(buffer, sizeof buffer, "%%%02X", c);
      out += buffer;
    }
  }
  return out;
}

std::optional<std::string> readWholeFile(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<double> numberAfter(std::string_view line, std::string_view key) {
  auto at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string rest(line.substr(at + key.size()));
  char* end = nullptr;
  double value = std::strtod(rest.c_str(), &end);
  if (end == rest.c_str()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string_view> inventoryLabel(MacModelDownloadKind kind) {
  switch (kind) {
    case MacModelDownloadKind::standard: return "Standard";
    case MacModelDownloadKind::imageLane: return "Good and High";
    case MacModelDownloadKind::flux: return std::nullopt;
    case MacModelDownloadKind::castora: return "Classic";
    case MacModelDownloadKind::video: return "Video";
  }
  return std::nullopt;
}

std::optional<std::uint64_t> memoryRequirementBytes(MacModelDownloadKind kind) {
  switch (kind) {
    case MacModelDownloadKind::standard: return 16 * gibibyte;
    case MacModelDownloadKind::imageLane: return 32 * gibibyte;
    case MacModelDownloadKind::video: return 48 * gibibyte;
    case MacModelDownloadKind::flux:
    case MacModelDownloadKind::castora: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> memoryRequirementMessage(MacModelDownloadKind kind, std::uint64_t physicalMemoryBytes) {
  auto required = memoryRequirementBytes(kind);
  if (!required || physicalMemoryBytes >= *required) return std::nullopt;
  return "Requires " + std::to_string(*required / gibibyte) + " GB unified memory.";
}

std::optional<std::string> memoryRequirementMessage(MacModelDownloadKind kind) {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGE_SIZE);
  const std::uint64_t physical =
      pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) : 0;
  return memoryRequirementMessage(kind, physical);
}

std::optional<std::string> MacModelDownloadDescriptor::inventoryResourceName(MacModelDownloadKind kind) {
  switch (kind) {
    case MacModelDownloadKind::standard: return "native-model-pack.lumeta";
    case MacModelDownloadKind::imageLane: return "goodhigh-download-model-pack.json";
    case MacModelDownloadKind::castora: return "castora-model-pack.lumeta";
    case MacModelDownloadKind::video: return "h3-model-pack.lumeta";
    case MacModelDownloadKind::flux: return std::nullopt;
  }
  return std::nullopt;
}

MacModelDownloadDescriptor MacModelDownloadDescriptor::build(MacModelDownloadKind kind, const fs::path& resourcesFolder) {
  if (kind == MacModelDownloadKind::flux) {
    std::fputs("FLUX download blocked: awaits actual Glintra producer contract; historical Text-conditioned packs unavailable.\n",
               stderr);
    throw ModelDownloadError("Fast download is not available yet.");
  }
  const fs::path resource = resourcesFolder / *inventoryResourceName(kind);
  if (!itemAttributesIfPresent(resource)) {
    throw ModelDownloadError("The " + std::string(*inventoryLabel(kind)) + " download inventory is missing. Reinstall Lumora.");
  }
  std::string bytes = readPackMetadata(resource);

  Inventory inventory;
  switch (kind) {
    case MacModelDownloadKind::standard: inventory = readStandard(bytes); break;
    case MacModelDownloadKind::imageLane: inventory = readImageLane(bytes); break;
    case MacModelDownloadKind::castora: inventory = readCastora(bytes); break;
    case MacModelDownloadKind::video: inventory = readVideo(bytes); break;
    case MacModelDownloadKind::flux: break;
  }

  const Value document = Platform::Json::parse(bytes);
  std::string remotePrefix = KeyedReader(document, {}).required<std::string>("remotePrefix");
  if (!isValidRemotePrefix(remotePrefix)) throw NativeModelPackError::invalidInventory();

  if (inventory.files.empty()) throw NativeModelPackError::invalidInventory();
  std::set<std::string_view> seen;
  std::uint64_t total = 0;
  for (const auto& file : inventory.files) {
    if (!seen.insert(file.path).second) throw NativeModelPackError::invalidInventory();
    if (__builtin_add_overflow(total, file.bytes, &total)) throw NativeModelPackError::invalidInventory();
  }
  // The name becomes a folder name of the download; it must stay one plain name.
  if (!isSafePathComponent(inventory.name)) throw NativeModelPackError::invalidInventory();

  MacModelDownloadDescriptor descriptor;
  descriptor.kind = kind;
  descriptor.name = std::move(inventory.name);
  descriptor.remotePrefix = std::move(remotePrefix);
  descriptor.manifestData = std::move(bytes);
  descriptor.manifestName = std::move(inventory.manifestName);
  descriptor.files = std::move(inventory.files);
  descriptor.totalBytes = total;
  descriptor.initialStorageBytes = requiredStorageBytes(kind, total, 0);
  return descriptor;
}

MacModelDownloadDescriptor MacModelDownloadDescriptor::descriptor(MacModelDownloadKind kind) {
  static std::mutex mutex;
  static std::map<MacModelDownloadKind, MacModelDownloadDescriptor> cache;
  {
    std::lock_guard lock(mutex);
    if (auto found = cache.find(kind); found != cache.end()) return found->second;
  }
  MacModelDownloadDescriptor built = build(kind, Platform::Resources::resourcesDirectory());
  std::lock_guard lock(mutex);
  cache.insert_or_assign(kind, built);
  return built;
}

std::uint64_t MacModelDownloadDescriptor::requiredStorageBytes(MacModelDownloadKind kind, std::uint64_t total,
                                                               std::uint64_t present) {
  std::uint64_t required = total - std::min(total, present);
  if (kind != MacModelDownloadKind::standard && __builtin_add_overflow(required, total, &required)) {
    throw NativeModelPackError::invalidInventory();
  }
  if (__builtin_add_overflow(required, 2 * gibibyte, &required)) throw NativeModelPackError::invalidInventory();
  if (required > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw NativeModelPackError::invalidInventory();
  }
  return required;
}

fs::path MacModelDownloadDescriptor::downloadDirectory() const {
  if (kind == MacModelDownloadKind::standard) {
    return MacModelLibrary::directory(MacModelLibrary::Engine::diri2) / (".downloading-" + name);
  }
  return MacStorageLocations().support / "ModelDownloads" / (std::string(Platform::Json::rawValue(kind)) + "-" + name);
}

std::string MacModelDownloadDescriptor::remoteDirectoryURL() const {
  std::string url(modelDownloadHost());
  for (const auto& piece : prefixPieces(remotePrefix)) {
    url += "/";
    url += encodePathPiece(piece);
  }
  return url;
}

std::uint64_t MacModelDownloadDescriptor::bytesPresent() const {
  const fs::path folder = downloadDirectory();
  std::uint64_t present = 0;
  for (const auto& file : files) {
    std::uint64_t best = 0;
    for (const fs::path& candidate : {folder / file.path, folder / (file.path + ".download")}) {
      auto attributes = itemAttributesIfPresent(candidate);
      if (!attributes) continue;
      if (attributes->type != ItemType::regular) throw NativeModelPackError::fileSizeMismatch(candidate.string());
      best = std::max(best, std::min(file.bytes, attributes->size));
    }
    if (__builtin_add_overflow(present, best, &present)) throw NativeModelPackError::invalidInventory();
  }
  return present;
}

std::optional<std::int64_t> MacModelDownloadDescriptor::availableCapacity(const fs::path& folder) {
  struct statvfs volume {};
  if (::statvfs(folder.c_str(), &volume) != 0) return std::nullopt;
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(volume.f_bavail), static_cast<std::uint64_t>(volume.f_frsize), &bytes) ||
      bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return static_cast<std::int64_t>(bytes);
}

void MacModelDownloadDescriptor::requireStorage(const CapacityReader& capacity) const {
  const fs::path check = downloadDirectory().parent_path();
  if (!itemAttributesIfPresent(check)) Platform::FileManager::defaultManager().createDirectory(check, true);
  const auto available = capacity(check);
  if (!available || *available < 0) throw ModelDownloadError("Storage capacity is unavailable at " + check.string() + ".");
  const std::uint64_t required = requiredStorageBytes(kind, totalBytes, bytesPresent());
  if (static_cast<std::uint64_t>(*available) < required) {
    throw NativeModelPackError::insufficientStorage(required, static_cast<std::uint64_t>(*available));
  }
}

std::string_view modelDownloadHost() { return "https://models.lumora.studio"; }

std::optional<int> memoryPressureLevelFromPressureStall(std::string_view text) {
  std::optional<double> some;
  std::optional<double> full;
  std::stringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("some ")) some = numberAfter(line, "avg10=");
    if (line.starts_with("full ")) full = numberAfter(line, "avg10=");
  }
  if (!some) return std::nullopt;
  if (full && *full >= 10.0) return 4;
  return *some >= 10.0 ? 2 : 1;
}

std::optional<int> memoryPressureLevelFromMeminfo(std::string_view text) {
  std::optional<double> total;
  std::optional<double> available;
  std::stringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("MemTotal:")) total = numberAfter(line, ":");
    if (line.starts_with("MemAvailable:")) available = numberAfter(line, ":");
  }
  if (!total || !available || *total <= 0) return std::nullopt;
  const double share = *available / *total;
  if (share < 0.05) return 4;
  return share < 0.10 ? 2 : 1;
}

bool isUnderMemoryPressure() {
  std::optional<int> level;
  if (auto text = readWholeFile("/proc/pressure/memory")) level = memoryPressureLevelFromPressureStall(*text);
  if (!level) {
    if (auto text = readWholeFile("/proc/meminfo")) level = memoryPressureLevelFromMeminfo(*text);
  }
  if (!level) {
    std::fputs("Memory pressure level is unreadable; releasing the inactive engine\n", stderr);
    return true;
  }
  return *level > 1;
}

}  // namespace Lumora
