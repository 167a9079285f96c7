#include "LumoraInference/FluxKlein4BCurrentPublisher.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "LumoraInference/FluxKlein4BWeightError.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/Foundation/UserDirectories.h"
#include "Platform/Log/Log.h"

namespace LumoraInference {

namespace {

namespace fs = std::filesystem;
using Files = FluxKlein4BCurrentFiles;
using Promotion = FluxKlein4BCurrentPromotion;
using Stamp = FluxKlein4BCurrentFiles::Stamp;
using Error = FluxKlein4BWeightError;

const Platform::Log::Logger& logger() {
  static const Platform::Log::Logger log("com.lumora.inference", "model-publication");
  return log;
}

[[noreturn]] void throwPosix(std::string_view operation, std::string_view path, int code) {
  throw Error(Files::posixFailureMessage(operation, path, code));
}

void checkStop(const std::stop_token& stop) {
  if (stop.stop_requested()) throw LumoraCore::CancellationError();
}

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

Stamp entryStamp(int directory, std::string_view name, std::string_view failure, const std::string& path) {
  struct stat st {};
  if (::fstatat(directory, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throwPosix(failure, path, errno);
  Stamp s;
  s.device = static_cast<std::uint64_t>(st.st_dev);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  s.mode = static_cast<std::uint32_t>(st.st_mode);
  s.size = st.st_size;
  s.modifiedSeconds = st.st_mtim.tv_sec;
  s.modifiedNanos = st.st_mtim.tv_nsec;
  s.changedSeconds = st.st_ctim.tv_sec;
  s.changedNanos = st.st_ctim.tv_nsec;
  return s;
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

constexpr std::string_view canonicalModels = "Canonical Models parent must be a real directory, never a symlink";

}  // namespace

FluxKlein4BCurrentPublisher::Failure::Failure(std::exception_ptr underlying, std::string underlyingText,
                                              fs::path stage, fs::path destination)
    : LumoraCore::Error(underlyingText + "; failed current publication retained: stage=" + stage.string() +
                        ", destination=" + destination.string()),
      underlying_(std::move(underlying)),
      underlyingText_(std::move(underlyingText)),
      stage_(std::move(stage)),
      destination_(std::move(destination)) {}

fs::path FluxKlein4BCurrentPublisher::currentRoot() {
  return Platform::UserDirectories::home() / std::string(parentName) / std::string(currentName);
}

int FluxKlein4BCurrentPublisher::openOrCreateModels(int homeDescriptor, const fs::path& home, std::stop_token stop) {
  const std::string homePath = home.string();
  struct stat st {};
  Stamp models;
  if (::fstatat(homeDescriptor, "Models", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) throwPosix("Inspect Models", homePath, errno);
    checkStop(stop);
    if (::mkdirat(homeDescriptor, "Models", 0700) != 0) throwPosix("Create Models parent", homePath, errno);
    if (::fsync(homeDescriptor) != 0) throwPosix("Sync home after Models creation", homePath, errno);
    models = entryStamp(homeDescriptor, "Models", "Inspect created Models parent", homePath);
  } else {
    models = Files::stamp(homeDescriptor, "Models");
  }
  if (!models.isDirectory()) throw Error(std::string(canonicalModels));
  return Files::openDirectory(homeDescriptor, "Models", models);
}

int FluxKlein4BCurrentPublisher::openModelsParent(const fs::path& home, std::stop_token stop) {
  const int homeDescriptor = Files::openDirectory(home);
  const int models = closingOnFailure(homeDescriptor, home.string(),
                                      [&] { return openOrCreateModels(homeDescriptor, home, stop); });
  if (::close(homeDescriptor) != 0) {
    const Error failure(Files::posixFailureMessage("Close", home.string(), errno));
    throw Files::closeAfterFailure(models, failure, (home / "Models").string());
  }
  return models;
}

void FluxKlein4BCurrentPublisher::requireNoCurrent(int homeDescriptor, const fs::path& home) {
  struct stat st {};
  if (::fstatat(homeDescriptor, "Models", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    throwPosix("Inspect Models", home.string(), errno);
  }
  const Stamp models = Files::stamp(homeDescriptor, "Models");
  if (!models.isDirectory()) throw Error(std::string(canonicalModels));
  const std::string modelsPath = (home / "Models").string();
  const int fd = Files::openDirectory(homeDescriptor, "Models", models);
  closingOnFailure(fd, modelsPath, [&] { Files::requireAbsent(fd, currentName); });
  if (::close(fd) != 0) throwPosix("Close", modelsPath, errno);
}

void FluxKlein4BCurrentPublisher::requireNoCurrent(const fs::path& home) {
  const int fd = Files::openDirectory(home);
  closingOnFailure(fd, home.string(), [&] { requireNoCurrent(fd, home); });
  if (::close(fd) != 0) throwPosix("Close", home.string(), errno);
}

void FluxKlein4BCurrentPublisher::requireAdmittedSources(const Prepared& prepared, std::stop_token stop) {
  checkStop(stop);
  for (const auto& [name, component] : prepared.publication.components) {
    const Error changed("Admitted current source changed: " + component.target);
    const auto reference = prepared.references.find(name);
    if (reference == prepared.references.end()) throw changed;
    if (Files::resolvedURL(reference->second).string() != component.target) throw changed;
    const Stamp now = Files::nonemptyRegularStamp(component.target);
    const auto recorded = prepared.stamps.find(name);
    if (recorded == prepared.stamps.end() || recorded->second != now) throw changed;
  }
}

FluxKlein4BCurrentPublisher::Publication FluxKlein4BCurrentPublisher::publish(const Prepared& prepared,
                                                                              std::stop_token stop) {
  const Publication& publication = prepared.publication;
  const fs::path home = Platform::UserDirectories::home();
  if (prepared.home != home || publication.root != home / std::string(parentName) / std::string(currentName)) {
    throw Error("Current publisher requires this user's exact canonical home Models root");
  }
  requireAdmittedSources(prepared, stop);

  const fs::path parentPath = publication.root.parent_path();
  const std::string rootPath = publication.root.string();
  const int parent = openModelsParent(home, stop);
  const std::string stageName = std::string(stagePrefix) + Platform::UUID::random().uuidString();
  const fs::path stagePath = parentPath / stageName;
  bool stageMade = false;
  int stage = -1;
  try {
    const Stamp parentStamp = Files::stamp(parent);
    if (prepared.existing) {
      Promotion::requireOwned(parent, std::nullopt, S_IFDIR, Promotion::Privacy::notWritableByGroupOrOthers());
      if (::flock(parent, LOCK_EX | LOCK_NB) != 0) throwPosix("Lock replacement Models parent", "Models", errno);
      Promotion::requireUnchanged(*prepared.existing, parent, currentName, false);
    } else {
      Files::requireAbsent(parent, currentName);
    }

    if (::mkdirat(parent, stageName.c_str(), 0700) != 0) throwPosix("Create private stage", stagePath.string(), errno);
    stageMade = true;
    const Stamp stageStamp = Files::stamp(parent, stageName);
    stage = Files::openDirectory(parent, stageName, stageStamp);

    std::set<std::string> directories;
    for (const auto& [name, component] : publication.components) {
      if (const std::size_t slash = name.find('/'); slash != std::string::npos) directories.insert(name.substr(0, slash));
    }
    std::map<std::string, Stamp> directoryStamps;
    for (const std::string& directory : directories) {
      if (directory != "adapters" && directory != "head") {
        throwPosix("Create current links directory", directory, EINVAL);
      }
      if (::mkdirat(stage, directory.c_str(), 0700) != 0) throwPosix("Create current links directory", directory, errno);
      directoryStamps[directory] = Files::stamp(stage, directory);
    }

    for (const auto& [name, component] : publication.components) {
      checkStop(stop);
      if (::symlinkat(component.target.c_str(), stage, name.c_str()) != 0) {
        throwPosix("Create model reference", name, errno);
      }
      Files::verifyLink(component.target, stage, name);
    }

    Files::writeMetadata(publication.generationData, stage, "generation.json", stop);
    Files::writeMetadata(publication.manifestData, stage, "MANIFEST.json", stop);

    std::map<std::string, Stamp> synced;
    for (const auto& [directory, recorded] : directoryStamps) {
      const int fd = Files::openDirectory(stage, directory, recorded);
      synced[directory] = closingOnFailure(fd, directory, [&] {
        if (::fsync(fd) != 0) throwPosix("Sync current nested links", directory, errno);
        return Files::stamp(fd);
      });
      if (::close(fd) != 0) throwPosix("Close", (stagePath / directory).string(), errno);
    }

    if (::fsync(stage) != 0) throwPosix("Sync current stage", stagePath.string(), errno);
    const Stamp completed = Files::stamp(stage);

    Files::verifyMetadata(publication.generationData, stage, "generation.json", stop);
    Files::verifyMetadata(publication.manifestData, stage, "MANIFEST.json", stop);
    for (const auto& [name, component] : publication.components) Files::verifyLink(component.target, stage, name);
    requireAdmittedSources(prepared, stop);
    // The last point at which a cancellation stops the publication.
    checkStop(stop);

    for (const auto& [directory, stamp] : synced) {
      if (entryStamp(stage, directory, "Inspect entry", directory) != stamp) {
        throw Error("Completed current links directory changed before commit: " + directory);
      }
    }
    if (!Files::stamp(parentPath).sameIdentity(parentStamp) || Files::stamp(stage) != completed ||
        Files::stamp(parent, stageName) != completed) {
      throw Error("Current publication parent or completed stage changed before commit");
    }
    const int closing = stage;
    stage = -1;
    if (::close(closing) != 0) throwPosix("Close current stage", stagePath.string(), errno);
    if (Files::stamp(parent, stageName) != completed) {
      throw Error("Completed current stage changed at commit boundary");
    }

    if (!prepared.existing) {
      Files::requireAbsent(parent, currentName);
      if (::renameat2(parent, stageName.c_str(), parent, std::string(currentName).c_str(), RENAME_NOREPLACE) != 0) {
        throwPosix("Exclusive current rename", rootPath, errno);
      }
    } else {
      Promotion::requireUnchanged(*prepared.existing, parent, currentName, false);
      if (::renameat2(parent, stageName.c_str(), parent, std::string(currentName).c_str(), RENAME_EXCHANGE) != 0) {
        throwPosix("Atomic current replacement", rootPath, errno);
      }
      Promotion::requireUnchanged(*prepared.existing, parent, stageName, true);
      if (!Files::stamp(parent, currentName).sameIdentity(completed) ||
          !Files::stamp(parentPath).sameIdentity(parentStamp)) {
        throw Error("Current replacement changed after swap; both roots retained uncommitted");
      }
      requireAdmittedSources(prepared);
    }
    if (::fsync(parent) != 0) throwPosix("Sync current parent; destination is uncommitted", rootPath, errno);
  } catch (const Error& error) {
    Error current = error;
    if (stage >= 0) current = Files::closeAfterFailure(stage, current, stagePath.string());
    current = Files::closeAfterFailure(parent, current, parentPath.string());
    if (stageMade) throw Failure(std::make_exception_ptr(current), current.reason(), stagePath, publication.root);
    throw current;
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    if (stage >= 0) ::close(stage);
    ::close(parent);
    if (stageMade) throw Failure(failure, describe(failure), stagePath, publication.root);
    throw;
  }

  if (prepared.existing) {
    try {
      Promotion::retire(*prepared.existing, parent, stageName);
    } catch (const std::exception& error) {
      logger().error("Current replacement committed; retired-reference cleanup failed at {}: {}",
                     Platform::Log::Private(stagePath.string()), Platform::Log::Private(std::string(error.what())));
    }
  }
  // Closing the parent also releases a replacement's lock.
  if (::close(parent) != 0) {
    logger().error("Current publication committed; parent descriptor close failed: {}", std::strerror(errno));
  }
  return publication;
}

}  // namespace LumoraInference
