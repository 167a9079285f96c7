#include "LumoraInference/FluxKlein4BCurrentPromotion.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "LumoraDomain/FluxCheckpoint.h"
#include "LumoraInference/FluxKlein4BWeightError.h"
#include "Platform/Json/Json.h"

namespace LumoraInference {

namespace {

namespace fs = std::filesystem;
using Files = FluxKlein4BCurrentFiles;
using Stamp = FluxKlein4BCurrentFiles::Stamp;
using Error = FluxKlein4BWeightError;

constexpr std::string_view manifestName = "MANIFEST.json";
constexpr std::string_view generationName = "generation.json";

[[noreturn]] void throwPosix(std::string_view operation, std::string_view path, int code) {
  throw Error(Files::posixFailureMessage(operation, path, code));
}

// Runs `body`; if it throws, closes `fd` first, keeping the first failure's sentence.
template <class Body>
auto closingOnFailure(int fd, const std::string& path, Body&& body) {
  try {
    return body();
  } catch (const Error& error) {
    throw Files::closeAfterFailure(fd, error, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
}

void closeOrThrow(int fd, const std::string& path) {
  if (::close(fd) != 0) throwPosix("Close", path, errno);
}

struct VersionRule {
  std::set<std::string> required;
  std::string_view generationSchema;
};

const VersionRule* versionRule(const std::string& schema) {
  static const VersionRule v1{{"weights", "vae", "text_archive", "tokenizer", "template"},
                              "lumora.flux-klein4b.generation.v1"};
  static const VersionRule v2{FluxKlein4BGlintraCurrentManifest::requiredComponents(),
                              "lumora.flux-klein4b.generation.v2"};
  if (schema == "lumora.flux-klein4b.current.v1") return &v1;
  if (schema == "lumora.flux-klein4b.current.v2" || schema == FluxKlein4BGlintraCurrentManifest::schemaID) return &v2;
  return nullptr;
}

bool standardizedAbsolute(const std::string& target) {
  if (target.empty() || target.front() != '/') return false;
  std::string normal = fs::path(target).lexically_normal().string();
  if (normal.size() > 1 && normal.back() == '/' && target.back() != '/') normal.pop_back();
  return normal == target;
}

// The protection flags an entry may not carry. Other inode flags (extents, no-copy-on-write and
// the like) describe storage, not protection, and are common on ordinary files.
bool hasProtectionFlags(int fd) {
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return false;  // a file system without flags has none set
  return (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
}

}  // namespace

FluxKlein4BCurrentPromotion::Envelope FluxKlein4BCurrentPromotion::Envelope::fromJson(
    const Platform::Json::Value& value, const Platform::Json::CodingPath& path) {
  Platform::Json::KeyedReader reader(value, path);
  Envelope e;
  e.schema = reader.required<std::string>("schema");
  e.baseRevision = reader.required<std::string>("baseRevision");
  e.clearRevision = reader.required<std::string>("clearRevision");
  e.components = reader.required<FluxKlein4BCurrentComponents>("components");
  return e;
}

void FluxKlein4BCurrentPromotion::requireOwned(int directory, std::optional<std::string_view> name, mode_t type,
                                               Privacy privacy) {
  const std::string label = name ? std::string(*name) : std::string("descriptor");
  struct stat st {};
  const int status = name ? ::fstatat(directory, label.c_str(), &st, AT_SYMLINK_NOFOLLOW) : ::fstat(directory, &st);
  if (status != 0) throwPosix("Inspect owned current entry", label, errno);
  const std::uint32_t permissions = st.st_mode & 0777;
  const bool privateEnough = type == S_IFLNK || (privacy.kind == Privacy::Kind::exactly
                                                     ? permissions == privacy.bits
                                                     : (st.st_mode & 022) == 0);
  bool owned = st.st_uid == ::geteuid() && (st.st_mode & S_IFMT) == type && (st.st_mode & 07000) == 0 &&
               privateEnough && (type != S_IFREG || st.st_nlink == 1);
  if (owned && type != S_IFLNK) {
    // Flags are read through a descriptor of the very entry that was just examined.
    int fd = directory;
    if (name) {
      fd = ::openat(directory, label.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (type == S_IFDIR ? O_DIRECTORY : 0));
      if (fd < 0) throwPosix("Inspect owned current entry", label, errno);
    }
    struct stat opened {};
    const bool same = ::fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino;
    owned = same && !hasProtectionFlags(fd);
    if (name) ::close(fd);
  }
  if (!owned) throw Error("Current replacement refuses non-owned, nonprivate, flagged or aliased entry: " + label);
}

std::set<std::string> FluxKlein4BCurrentPromotion::entryNames(int directory) {
  const int fd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throwPosix("Open current enumeration", ".", errno);
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    const int code = errno;
    ::close(fd);
    throwPosix("Enumerate current", ".", code);
  }
  std::set<std::string> names;
  int readError = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      readError = errno;
      break;
    }
    const std::string_view n(entry->d_name);
    if (n == "." || n == "..") continue;
    names.emplace(n);
  }
  const std::string listing =
      readError != 0 ? Files::posixFailureMessage("Read current entries", ".", readError) : "Current enumeration";
  if (::closedir(stream) != 0) {
    throw Error(listing + "; close enumeration failed: " + std::strerror(errno));
  }
  if (readError != 0) throw Error(listing);
  return names;
}

std::set<std::string> FluxKlein4BCurrentPromotion::linkDirectories(const FluxKlein4BCurrentComponents& components) {
  std::set<std::string> names;
  for (const auto& [key, component] : components) {
    if (key.find('/') == std::string::npos) continue;
    std::size_t start = 0;
    while (start < key.size() && key[start] == '/') ++start;
    const std::size_t end = key.find('/', start);
    names.insert(key.substr(start, end - start));
  }
  return names;
}

std::map<std::string, Stamp> FluxKlein4BCurrentPromotion::verifyEntries(
    int root, const FluxKlein4BCurrentComponents& components, const std::map<std::string, std::string>& metadata) {
  const std::set<std::string> directories = linkDirectories(components);
  std::set<std::string> expected(directories);
  for (const auto& [key, component] : components) {
    if (key.find('/') == std::string::npos) expected.insert(key);
  }
  for (const auto& [name, bytes] : metadata) expected.insert(name);
  if (entryNames(root) != expected) throw Error("Existing current has unknown or missing entries");

  std::map<std::string, Stamp> stamps;
  for (const auto& [name, bytes] : metadata) {
    requireOwned(root, name, S_IFREG, Privacy::exactly(0600));
    stamps[name] = Files::stamp(root, name);
    Files::verifyMetadata(bytes, root, name);
  }
  for (const std::string& directory : directories) {
    requireOwned(root, directory, S_IFDIR, Privacy::exactly(0700));
    const Stamp first = Files::stamp(root, directory);
    const int fd = Files::openDirectory(root, directory, first);
    closingOnFailure(fd, directory, [&] {
      const std::string prefix = directory + "/";
      std::set<std::string> links;
      for (const auto& [key, component] : components) {
        if (key.rfind(prefix, 0) == 0) links.insert(key.substr(prefix.size()));
      }
      if (entryNames(fd) != links) throw Error("Existing current nested directory has unknown entries");
      for (const std::string& link : links) {
        requireOwned(fd, link, S_IFLNK, Privacy::exactly(0));
        stamps[prefix + link] = Files::stamp(fd, link);
        Files::verifyLink(components.at(prefix + link).target, fd, link);
      }
      if (Files::stamp(fd) != first || Files::stamp(root, directory) != first) {
        throw Error("Existing current nested directory changed");
      }
    });
    closeOrThrow(fd, directory);
    stamps[directory] = first;
  }
  for (const auto& [key, component] : components) {
    if (key.find('/') != std::string::npos) continue;
    requireOwned(root, key, S_IFLNK, Privacy::exactly(0));
    stamps[key] = Files::stamp(root, key);
    Files::verifyLink(component.target, root, key);
  }
  return stamps;
}

FluxKlein4BCurrentPromotion::Snapshot FluxKlein4BCurrentPromotion::readSnapshot(int root, const fs::path& url,
                                                                                const Stamp& rootStamp, int parent,
                                                                                const Stamp& parentStamp,
                                                                                const fs::path& parentURL) {
  requireOwned(root, std::nullopt, S_IFDIR, Privacy::exactly(0700));
  Snapshot snapshot;
  for (std::string_view name : {manifestName, generationName}) {
    requireOwned(root, name, S_IFREG, Privacy::exactly(0600));
    std::string bytes = Files::readMetadata(url / std::string(name));
    Files::verifyMetadata(bytes, root, name);
    snapshot.metadata[std::string(name)] = std::move(bytes);
  }
  const std::string& manifestBytes = snapshot.metadata.at(std::string(manifestName));
  const Envelope envelope = Envelope::fromJson(Platform::Json::parse(manifestBytes));
  const VersionRule* rule = versionRule(envelope.schema);
  if (rule == nullptr) throw Error("Replacement refuses an unknown current metadata schema");
  if (envelope.schema == FluxKlein4BGlintraCurrentManifest::schemaID) {
    FluxKlein4BGlintraCurrentManifest::fromJson(Platform::Json::parse(manifestBytes)).validate();
  }
  const LumoraDomain::FluxCheckpoint pin = LumoraDomain::FluxCheckpoint::shipped();
  std::set<std::string> allowed = rule->required;
  for (const std::string& name : pin.adapterPaths()) allowed.insert(name);

  const Platform::Json::Value card = Platform::Json::parse(snapshot.metadata.at(std::string(generationName)));
  auto closed = [&] {
    for (const std::string& name : rule->required) {
      if (!envelope.components.contains(name)) return false;
    }
    for (const auto& [key, component] : envelope.components) {
      if (!allowed.contains(key)) return false;
    }
    if (envelope.baseRevision != pin.baseRevision || envelope.clearRevision != pin.clearRevision) return false;
    if (!card.is_object() || !card.contains("schema") || !card["schema"].is_string() ||
        card["schema"].get<std::string>() != rule->generationSchema) {
      return false;
    }
    for (const auto& [key, component] : envelope.components) {
      if (!standardizedAbsolute(component.target) || component.bytes == 0) return false;
    }
    return true;
  };
  if (!closed()) throw Error("Existing current metadata has ambiguous or invalid reference closure");

  snapshot.entries = verifyEntries(root, envelope.components, snapshot.metadata);
  if (Files::stamp(root) != rootStamp || Files::stamp(parent, url.filename().string()) != rootStamp ||
      !Files::stamp(parentURL).sameIdentity(parentStamp)) {
    throw Error("Existing current changed during replacement preparation");
  }
  snapshot.parent = parentStamp;
  snapshot.root = rootStamp;
  snapshot.components = envelope.components;
  return snapshot;
}

FluxKlein4BCurrentPromotion::Snapshot FluxKlein4BCurrentPromotion::snapshot(const fs::path& current) {
  fs::path url = current;
  if (!url.has_filename()) url = url.parent_path();
  const fs::path parentURL = url.parent_path();
  const std::string name = url.filename().string();
  const int parent = Files::openDirectory(parentURL);
  Snapshot result = closingOnFailure(parent, parentURL.string(), [&] {
    requireOwned(parent, std::nullopt, S_IFDIR, Privacy::notWritableByGroupOrOthers());
    const Stamp parentStamp = Files::stamp(parent);
    const Stamp rootStamp = Files::stamp(parent, name);
    const int root = Files::openDirectory(parent, name, rootStamp);
    Snapshot read = closingOnFailure(
        root, url.string(), [&] { return readSnapshot(root, url, rootStamp, parent, parentStamp, parentURL); });
    closeOrThrow(root, url.string());
    return read;
  });
  closeOrThrow(parent, parentURL.string());
  return result;
}

void FluxKlein4BCurrentPromotion::requireUnchanged(const Snapshot& snapshot, int parent, std::string_view name,
                                                   bool afterSwap) {
  const std::string entry(name);
  requireOwned(parent, std::nullopt, S_IFDIR, Privacy::notWritableByGroupOrOthers());
  if (!Files::stamp(parent).sameIdentity(snapshot.parent)) throw Error("Replacement Models parent changed");
  const Stamp now = Files::stamp(parent, entry);
  const Stamp& was = snapshot.root;
  const bool same = afterSwap ? now.sameIdentity(was) && now.size == was.size &&
                                    now.modifiedSeconds == was.modifiedSeconds && now.modifiedNanos == was.modifiedNanos
                              : now == was;
  if (!same) throw Error("Expected existing current entry changed before replacement: " + entry);
  const int root = Files::openDirectory(parent, entry, now);
  closingOnFailure(root, entry, [&] {
    requireOwned(root, std::nullopt, S_IFDIR, Privacy::exactly(0700));
    const std::map<std::string, Stamp> stamps = verifyEntries(root, snapshot.components, snapshot.metadata);
    if (stamps != snapshot.entries || Files::stamp(root) != now || Files::stamp(parent, entry) != now) {
      throw Error("Expected existing current metadata or links changed: " + entry);
    }
  });
  closeOrThrow(root, entry);
}

void FluxKlein4BCurrentPromotion::retire(const Snapshot& snapshot, int parent, std::string_view name) {
  const std::string entry(name);
  requireUnchanged(snapshot, parent, entry, true);
  const Stamp rootStamp = Files::stamp(parent, entry);
  const int root = Files::openDirectory(parent, entry, rootStamp);
  closingOnFailure(root, entry, [&] { unlinkRetired(snapshot, root, entry, rootStamp, parent); });
  closeOrThrow(root, entry);
}

void FluxKlein4BCurrentPromotion::unlinkRetired(const Snapshot& snapshot, int root, std::string_view name,
                                                const Stamp& rootStamp, int parent) {
  const std::string folder(name);
  auto unlinkMatching = [&](int directory, const std::string& entry, const std::string& key) {
    if (Files::stamp(directory, entry) != snapshot.entries.at(key)) {
      throw Error("Retired entry changed before unlink: " + entry);
    }
    if (::unlinkat(directory, entry.c_str(), 0) != 0) throwPosix("Unlink retired reference", entry, errno);
  };
  for (const std::string& directory : linkDirectories(snapshot.components)) {
    const Stamp& recorded = snapshot.entries.at(directory);
    const int fd = Files::openDirectory(root, directory, recorded);
    closingOnFailure(fd, directory, [&] {
      const std::string prefix = directory + "/";
      for (const auto& [key, component] : snapshot.components) {
        if (key.rfind(prefix, 0) == 0) unlinkMatching(fd, key.substr(prefix.size()), key);
      }
      if (::fsync(fd) != 0) throwPosix("Sync retired links", directory, errno);
    });
    closeOrThrow(fd, directory);
    const Stamp emptied = Files::stamp(root, directory);
    if (!emptied.sameIdentity(recorded)) throw Error("Retired links directory changed");
    if (Files::stamp(root, directory) != emptied) throw Error("Retired entry changed before unlink: " + directory);
    if (::unlinkat(root, directory.c_str(), AT_REMOVEDIR) != 0) {
      throwPosix("Unlink retired reference", directory, errno);
    }
  }
  for (const auto& [key, component] : snapshot.components) {
    if (key.find('/') == std::string::npos) unlinkMatching(root, key, key);
  }
  // The manifest goes last: while it stays, the remains still say what they were.
  for (std::string_view metadata : {generationName, manifestName}) {
    unlinkMatching(root, std::string(metadata), std::string(metadata));
  }
  if (::fsync(root) != 0) throwPosix("Sync retired root", folder, errno);
  if (!Files::stamp(parent, folder).sameIdentity(rootStamp)) throw Error("Retired root changed before removal");
  if (::unlinkat(parent, folder.c_str(), AT_REMOVEDIR) != 0) throwPosix("Remove retired references root", folder, errno);
  if (::fsync(parent) != 0) throwPosix("Sync retired references removal", folder, errno);
}

}  // namespace LumoraInference
