#pragma once
// Replacing or retiring the current Fast model folder is allowed only for a folder proven to be
// the publisher's own and unchanged. A `Snapshot` records that proof when a replacement is
// prepared; `requireUnchanged` proves it again under the Models folder's lock, before and after
// the swap; `retire` removes exactly the entries the snapshot proved, each only while it is still
// the very entry recorded. Nothing here changes the file system except `retire`; descriptors
// handed in are never closed here. Failures are `FluxKlein4BWeightError` sentences.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "LumoraInference/FluxKlein4BCurrentFiles.h"
#include "LumoraInference/FluxKlein4BGlintraCurrentManifest.h"

namespace LumoraInference {

struct FluxKlein4BCurrentPromotion {
  FluxKlein4BCurrentPromotion() = delete;
  using Stamp = FluxKlein4BCurrentFiles::Stamp;

  struct Snapshot {
    Stamp parent;                                 // the Models folder, from its descriptor
    Stamp root;                                   // the current folder as an entry of Models
    std::map<std::string, Stamp> entries;         // every entry, by its path inside the folder
    std::map<std::string, std::string> metadata;  // "MANIFEST.json" and "generation.json" bytes
    FluxKlein4BCurrentComponents components;      // the manifest's component map
    bool operator==(const Snapshot&) const = default;
  };

  // The members every accepted manifest version shares.
  struct Envelope {
    std::string schema;
    std::string baseRevision;
    std::string clearRevision;
    FluxKlein4BCurrentComponents components;
    static Envelope fromJson(const Platform::Json::Value& value, const Platform::Json::CodingPath& path = {});
  };

  struct Privacy {
    enum class Kind { exactly, notWritableByGroupOrOthers };
    Kind kind = Kind::exactly;
    std::uint32_t bits = 0;
    static Privacy exactly(std::uint32_t bits) { return {Kind::exactly, bits}; }
    static Privacy notWritableByGroupOrOthers() { return {Kind::notWritableByGroupOrOthers, 0}; }
  };

  // Takes the snapshot of the current folder at `current` (its parent is the Models folder).
  static Snapshot snapshot(const std::filesystem::path& current);

  // The ownership test: owned by the effective user, of `type` (S_IFDIR, S_IFREG or S_IFLNK), no
  // immutable or append-only flag, no set-id or sticky bit, permissions by `privacy` (links are not
  // examined), and a single link for a regular file. Without a name the descriptor itself is
  // tested and "descriptor" names it in the sentence.
  static void requireOwned(int directory, std::optional<std::string_view> name, mode_t type, Privacy privacy);

  // Proves that `name` in the open Models folder is still the snapshot's folder, entry for entry.
  // After a swap the folder's change time moved with the rename and is not compared.
  static void requireUnchanged(const Snapshot& snapshot, int parent, std::string_view name, bool afterSwap);

  // Removes the old folder now at `name` in the open, locked Models folder.
  static void retire(const Snapshot& snapshot, int parent, std::string_view name);

  // Parts of the above, exposed for the publisher's and the tests' use.
  static Snapshot readSnapshot(int root, const std::filesystem::path& url, const Stamp& rootStamp, int parent,
                               const Stamp& parentStamp, const std::filesystem::path& parentURL);
  static std::map<std::string, Stamp> verifyEntries(int root, const FluxKlein4BCurrentComponents& components,
                                                    const std::map<std::string, std::string>& metadata);
  static std::set<std::string> entryNames(int directory);
  static std::set<std::string> linkDirectories(const FluxKlein4BCurrentComponents& components);
  static void unlinkRetired(const Snapshot& snapshot, int root, std::string_view name, const Stamp& rootStamp,
                            int parent);
};

}  // namespace LumoraInference
