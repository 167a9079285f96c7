#pragma once
// Publishes "Models/flux-klein4b-current" in the current user's home: a folder of symbolic links
// to resolved model files plus "MANIFEST.json" and "generation.json", built in a private stage
// beside the destination, proven entry by entry and committed with one renameat2: exclusive
// (RENAME_NOREPLACE) for a first publication, an exchange (RENAME_EXCHANGE) with a snapshotted
// folder for a replacement, which is then retired. There is no plain-rename fallback: a file
// system without renameat2 fails the publication. Nothing is deleted or rolled back on a failure;
// once the stage exists the failure names it and the destination.
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>

#include "LumoraInference/FluxKlein4BCurrentFiles.h"
#include "LumoraInference/FluxKlein4BCurrentPromotion.h"
#include "LumoraInference/FluxKlein4BGlintraCurrentManifest.h"

namespace LumoraInference {

struct FluxKlein4BCurrentPublisher {
  FluxKlein4BCurrentPublisher() = delete;
  using Component = FluxKlein4BCurrentComponent;
  using Stamp = FluxKlein4BCurrentFiles::Stamp;

  static constexpr std::string_view parentName = "Models";
  static constexpr std::string_view currentName = "flux-klein4b-current";
  static constexpr std::string_view stagePrefix = ".flux-klein4b-current.partial-";

  struct Publication {
    std::filesystem::path root;  // home + "Models/flux-klein4b-current"
    std::filesystem::path manifestURL;
    std::filesystem::path generationURL;
    std::string manifestData;
    std::string generationData;
    FluxKlein4BCurrentComponents components;  // by link name: "weights", "head/head.json", "adapters/v1", ...
    bool operator==(const Publication&) const = default;
  };

  // A proven preparation. `components`, `stamps` and `references` share their keys.
  struct Prepared {
    Publication publication;
    std::map<std::string, Stamp> stamps;                   // each target's identity at preparation
    std::map<std::string, std::filesystem::path> references;  // where each target was resolved from
    std::optional<FluxKlein4BCurrentPromotion::Snapshot> existing;  // present for a replacement
    std::filesystem::path home;
  };

  // A failure after the stage was made: the stage and everything in it were kept.
  class Failure : public LumoraCore::Error {
   public:
    Failure(std::exception_ptr underlying, std::string underlyingText, std::filesystem::path stage,
            std::filesystem::path destination);
    const std::exception_ptr& underlying() const { return underlying_; }
    const std::string& underlyingText() const { return underlyingText_; }
    const std::filesystem::path& stage() const { return stage_; }
    const std::filesystem::path& destination() const { return destination_; }

   private:
    std::exception_ptr underlying_;
    std::string underlyingText_;
    std::filesystem::path stage_;
    std::filesystem::path destination_;
  };

  // The current user's home + "Models/flux-klein4b-current".
  static std::filesystem::path currentRoot();

  // Makes the folder `prepared` describes and returns its publication. Cancellation is observed
  // until the last proof before the commit; after it the publication runs to its end.
  static Publication publish(const Prepared& prepared, std::stop_token stop = {});
  // Every target is still the file that was resolved and stamped at preparation.
  static void requireAdmittedSources(const Prepared& prepared, std::stop_token stop = {});
  // Opens (creating it 0700 when absent) the real directory "Models" in `home`.
  static int openModelsParent(const std::filesystem::path& home, std::stop_token stop = {});
  static int openOrCreateModels(int homeDescriptor, const std::filesystem::path& home, std::stop_token stop = {});
  // No entry "flux-klein4b-current" exists in "Models" (an absent "Models" passes).
  static void requireNoCurrent(const std::filesystem::path& home);
  static void requireNoCurrent(int homeDescriptor, const std::filesystem::path& home);
};

}  // namespace LumoraInference
