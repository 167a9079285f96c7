#include "LumoraDomain/GoodHighPackManifest.h"

#include <limits>
#include <set>

#include "LumoraDomain/GoodHighPackError.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Json/Json.h"

namespace LumoraDomain {

using Platform::Json::CodingPath;
using Platform::Json::KeyedReader;
using Platform::Json::KeyedWriter;
using Platform::Json::Value;

static_assert(GoodHighPackManifest::nativeRuntimeIdentifier.size() == 19);
static_assert(GoodHighPackManifest::nativeRuntimeIdentifier.ends_with("-metal-4.1"));

// ---------------------------------------------------------------------------------------------
// Coding.

GoodHighPackManifest::Source GoodHighPackManifest::Source::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  return Source{r.required<std::string>("repository"), r.required<std::string>("revision")};
}

Value GoodHighPackManifest::Source::toJson() const {
  return KeyedWriter().required("repository", repository).required("revision", revision).take();
}

GoodHighPackManifest::Component GoodHighPackManifest::Component::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  return Component{r.required<std::string>("path"), r.required<std::uint64_t>("bytes"), r.required<std::string>("format")};
}

Value GoodHighPackManifest::Component::toJson() const {
  return KeyedWriter().required("path", path).required("bytes", bytes).required("format", format).take();
}

std::array<std::pair<std::string_view, const GoodHighPackManifest::Component*>, 6>
GoodHighPackManifest::Components::roleEntries() const {
  return {{{"text-encoder", &textEncoder},
           {"tokenizer", &tokenizer},
           {"transformer", &transformer},
           {"vae", &vae},
           {"metal-library", &metalLibrary},
           {"scheduler", &scheduler}}};
}

GoodHighPackManifest::Components GoodHighPackManifest::Components::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  Components c;
  c.textEncoder = r.required<Component>("text_encoder");
  c.tokenizer = r.required<Component>("tokenizer");
  c.transformer = r.required<Component>("transformer");
  c.vae = r.required<Component>("vae");
  c.metalLibrary = r.required<Component>("metal_library");
  c.scheduler = r.required<Component>("scheduler");
  return c;
}

Value GoodHighPackManifest::Components::toJson() const {
  return KeyedWriter()
      .required("text_encoder", textEncoder)
      .required("tokenizer", tokenizer)
      .required("transformer", transformer)
      .required("vae", vae)
      .required("metal_library", metalLibrary)
      .required("scheduler", scheduler)
      .take();
}

GoodHighPackManifest::ProductRoster::LumoraImage GoodHighPackManifest::ProductRoster::LumoraImage::fromJson(
    const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  return LumoraImage{r.required<std::string>("adoption"), r.required<std::string>("native_image_runtime"),
                     r.required<bool>("payload_in_this_pack")};
}

Value GoodHighPackManifest::ProductRoster::LumoraImage::toJson() const {
  return KeyedWriter()
      .required("adoption", adoption)
      .required("native_image_runtime", nativeImageRuntime)
      .required("payload_in_this_pack", payloadInThisPack)
      .take();
}

GoodHighPackManifest::ProductRoster GoodHighPackManifest::ProductRoster::fromJson(const Value& value,
                                                                                    const CodingPath& path) {
  KeyedReader r(value, path);
  return ProductRoster{r.required<std::vector<std::string>>("adopted"), r.required<LumoraImage>("lumoraImage")};
}

Value GoodHighPackManifest::ProductRoster::toJson() const {
  return KeyedWriter().required("adopted", adopted).required("lumoraImage", lumoraImage).take();
}

GoodHighPackManifest::FileEntry GoodHighPackManifest::FileEntry::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  return FileEntry{r.required<std::string>("path"), r.required<std::uint64_t>("bytes"), r.required<std::string>("role")};
}

Value GoodHighPackManifest::FileEntry::toJson() const {
  return KeyedWriter().required("path", path).required("bytes", bytes).required("role", role).take();
}

GoodHighPackManifest GoodHighPackManifest::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  GoodHighPackManifest m;
  m.schema = r.required<std::string>("schema");
  m.engine = r.required<std::string>("engine");
  m.version = r.required<std::string>("version");
  m.nativeRuntime = r.required<std::string>("native_runtime");
  m.precision = r.required<GoodHighPrecision>("precision");
  m.source = r.required<Source>("source");
  m.components = r.required<Components>("components");
  m.recipes = r.required<std::vector<GoodHighRecipe>>("recipes");
  m.files = r.required<std::vector<FileEntry>>("files");
  m.totalBytes = r.required<std::uint64_t>("total_bytes");
  m.redistributionGate = r.required<std::string>("redistribution_gate");
  m.productRoster = r.required<ProductRoster>("product_roster");
  m.turboAdapterMerged = r.optional<bool>("turboAdapterMerged");
  return m;
}

Value GoodHighPackManifest::toJson() const {
  return KeyedWriter()
      .required("schema", schema)
      .required("engine", engine)
      .required("version", version)
      .required("native_runtime", nativeRuntime)
      .required("precision", precision)
      .required("source", source)
      .required("components", components)
      .required("recipes", recipes)
      .required("files", files)
      .required("total_bytes", totalBytes)
      .required("redistribution_gate", redistributionGate)
      .required("product_roster", productRoster)
      .optional("turboAdapterMerged", turboAdapterMerged)
      .take();
}

// ---------------------------------------------------------------------------------------------
// Rules.

bool GoodHighPackManifest::isValidRelativePath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string_view piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

namespace {

// Manifest texts compare as ordinary text (canonically equivalent spellings are equal).
bool same(std::string_view a, std::string_view b) { return Platform::Text::equal(a, b); }

bool containsText(const std::vector<std::string>& list, std::string_view text) {
  for (const auto& item : list) {
    if (same(item, text)) return true;
  }
  return false;
}

}  // namespace

void GoodHighPackManifest::validate() const {
  if (!same(schema, schemaIdentifier)) throw GoodHighPackError::unsupportedSchema(schema);
  if (!same(engine, engineIdentifier) || !same(nativeRuntime, nativeRuntimeIdentifier)) throw GoodHighPackError::invalidRuntime();

  const bool metadataValid = !version.empty() && !source.repository.empty() &&
                             Platform::Text::characterCount(source.revision) >= 7 && same(redistributionGate, "approved") &&
                             containsText(productRoster.adopted, "lumoraImage") &&
                             same(productRoster.lumoraImage.adoption, "approved") &&
                             same(productRoster.lumoraImage.nativeImageRuntime, "contract-only") &&
                             productRoster.lumoraImage.payloadInThisPack;
  if (!metadataValid) throw GoodHighPackError::invalidMetadata();

  if (auto text = textFormat(precision)) {
    if (!same(components.textEncoder.format, *text)) throw GoodHighPackError::componentMismatch("text precision");
  }
  if (auto dit = ditPackVersion(precision)) {
    if (!same(components.transformer.format, "lumora-dit-pack-v" + std::to_string(*dit))) {
      throw GoodHighPackError::componentMismatch("transformer precision");
    }
  }
  if (auto vaeVersion = vaePackVersion(precision)) {
    if (!same(components.vae.format, "lumora-vae-pack-v" + std::to_string(*vaeVersion))) {
      throw GoodHighPackError::componentMismatch("vae precision");
    }
  }

  if (recipes.size() != 1 || !(recipes.front() == GoodHighRecipe::fixedEuler)) throw GoodHighPackError::invalidRecipes();
  recipes.front().validate(static_cast<std::int64_t>(recipes.front().sigmas.size()));

  // Strictly ascending byte order rules out byte-identical repeats; canonically equivalent
  // spellings of one path are repeats too.
  bool inventoryOrdered = !files.empty();
  std::set<std::string> canonicalPaths;
  for (std::size_t i = 0; inventoryOrdered && i < files.size(); ++i) {
    if (i > 0 && !(files[i - 1].path < files[i].path)) inventoryOrdered = false;
    if (!canonicalPaths.insert(Platform::Text::nfc(files[i].path)).second) inventoryOrdered = false;
  }
  if (!inventoryOrdered) {
    throw GoodHighPackError::invalidInventory("inventory must be nonempty, unique and path-sorted");
  }

  std::uint64_t total = 0;
  for (const auto& file : files) {
    if (!isValidRelativePath(file.path) || file.bytes == 0 || file.role.empty()) {
      throw GoodHighPackError::invalidInventory(file.path);
    }
    if (file.bytes > std::numeric_limits<std::uint64_t>::max() - total) throw GoodHighPackError::byteCountOverflow();
    total += file.bytes;
  }
  if (total != totalBytes) throw GoodHighPackError::totalBytesMismatch();

  for (const auto& [role, component] : components.roleEntries()) {
    bool matches = isValidRelativePath(component->path) && component->bytes != 0 && !component->format.empty();
    if (matches) {
      // The component is opened on disk by this exact path, so the lookup compares bytes.
      const FileEntry* entry = nullptr;
      for (const auto& file : files) {
        if (file.path == component->path) {
          entry = &file;
          break;
        }
      }
      matches = entry != nullptr && entry->bytes == component->bytes && same(entry->role, role);
    }
    if (!matches) throw GoodHighPackError::componentMismatch(std::string(role));
  }
}

}  // namespace LumoraDomain
