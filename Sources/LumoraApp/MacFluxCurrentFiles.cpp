#include "LumoraApp/MacFluxCurrentFiles.h"

#include <sys/stat.h>

#include <cerrno>

#include "LumoraApp/MacFluxError.h"

namespace Lumora {

namespace {

using Core = LumoraInference::FluxKlein4BCurrentFiles;

// The core reports in `FluxKlein4BWeightError`; the lane speaks `MacFluxError` with the same sentence.
template <class Body>
auto asFastLane(Body&& body) {
  try {
    return body();
  } catch (const LumoraInference::FluxKlein4BWeightError& error) {
    throw MacFluxError::invalid(error.reason());
  }
}

}  // namespace

std::optional<MacFluxCurrentFiles::Stamp> MacFluxCurrentFiles::stamp(const std::filesystem::path& path,
                                                                    bool allowMissing) {
  struct stat st {};
  if (allowMissing && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  return asFastLane([&] { return Core::stamp(path); });
}

MacFluxCurrentFiles::Stamp MacFluxCurrentFiles::regularStamp(const std::filesystem::path& path) {
  const Stamp s = *stamp(path, false);
  if (!s.isRegularFile()) throw MacFluxError::invalid("Expected regular model file: " + path.string());
  return s;
}

std::filesystem::path MacFluxCurrentFiles::resolvedURL(const std::filesystem::path& path) {
  return asFastLane([&] { return Core::resolvedURL(path); });
}

MacFluxCurrentFiles::Metadata MacFluxCurrentFiles::readMetadata(const std::filesystem::path& path,
                                                                std::stop_token stop) {
  return asFastLane([&] {
    Core::StampedMetadata read = Core::readStampedMetadata(path, Core::fastLaneMessages, stop);
    return Metadata{std::move(read.bytes), read.stamp};
  });
}

}  // namespace Lumora
