#include "LumoraDomain/FluxKlein4BRoute.h"

#include <cmath>

#include "LumoraDomain/FluxCheckpoint.h"
#include "LumoraDomain/RouteErrors.h"
#include "Platform/Json/Json.h"

namespace LumoraDomain {

using Platform::Json::CodingPath;
using Platform::Json::KeyedReader;
using Platform::Json::KeyedWriter;
using Platform::Json::Value;

namespace {

[[noreturn]] void fail(FluxKlein4BRouteErrorKind kind) { throw FluxKlein4BRouteError(kind); }

void require(bool condition, FluxKlein4BRouteErrorKind kind) {
  if (!condition) fail(kind);
}

bool isLowerHexRevision(const std::string& text) {
  if (text.size() != 40) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool isFiniteNonNegative(double d) { return std::isfinite(d) && d >= 0; }

}  // namespace

// ---- pack

void FluxKlein4BPackIdentity::validate() const {
  FluxCheckpoint pin = FluxCheckpoint::shipped();
  require(baseRevision == pin.baseRevision && clearRevision == pin.clearRevision,
          FluxKlein4BRouteErrorKind::invalidIdentity);
}

FluxKlein4BPackIdentity FluxKlein4BPackIdentity::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  return FluxKlein4BPackIdentity{r.required<std::string>("baseRevision"), r.required<std::string>("clearRevision")};
}

Value FluxKlein4BPackIdentity::toJson() const {
  return KeyedWriter().required("baseRevision", baseRevision).required("clearRevision", clearRevision).take();
}

// ---- adapter

float FluxKlein4BAdapterIdentity::scale() const {
  float product = strength * static_cast<float>(alpha);
  return product / static_cast<float>(rank);
}

void FluxKlein4BAdapterIdentity::validate() const {
  FluxCheckpoint pin = FluxCheckpoint::shipped();
  auto retained = pin.adapter(campaign);
  require(retained.has_value(), FluxKlein4BRouteErrorKind::invalidAdapter);
  require(trigger == retained->trigger, FluxKlein4BRouteErrorKind::invalidAdapter);
  require(rank == pin.adapterRank && alpha == pin.adapterAlpha, FluxKlein4BRouteErrorKind::invalidAdapter);
  require(std::isfinite(strength) && strength > 0.0f && strength <= 2.0f, FluxKlein4BRouteErrorKind::invalidAdapter);
  require(std::isfinite(scale()), FluxKlein4BRouteErrorKind::invalidAdapter);
}

FluxKlein4BAdapterIdentity FluxKlein4BAdapterIdentity::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  return FluxKlein4BAdapterIdentity{r.required<std::string>("campaign"), r.required<float>("strength"),
                                    r.required<std::int64_t>("rank"), r.required<std::int64_t>("alpha"),
                                    r.required<std::string>("trigger")};
}

Value FluxKlein4BAdapterIdentity::toJson() const {
  return KeyedWriter()
      .required("campaign", campaign)
      .required("strength", strength)
      .required("rank", rank)
      .required("alpha", alpha)
      .required("trigger", trigger)
      .take();
}

// ---- feature producer

void FluxKlein4BFeatureProducerObservation::validate() const {
  constexpr auto mismatch = FluxKlein4BRouteErrorKind::requestMismatch;
  require(lane == "bf16", mismatch);
  require(completedBlocks == std::vector<std::int64_t>{14, 21, 28, 35, 42}, mismatch);
  require(isLowerHexRevision(sourceCommit), mismatch);
  require(sourceDirtyInputs >= 0, mismatch);
  require(!modelDirectory.empty() && modelDirectory.front() == '/', mismatch);
  require(!session.empty(), mismatch);
  require(physicalRows >= 1 && validRows >= 0 && validRows <= physicalRows, mismatch);
  require(isFiniteNonNegative(gpuSeconds) && isFiniteNonNegative(wallSeconds), mismatch);
}

FluxKlein4BFeatureProducerObservation FluxKlein4BFeatureProducerObservation::fromJson(const Value& value,
                                                                                    const CodingPath& path) {
  KeyedReader r(value, path);
  FluxKlein4BFeatureProducerObservation o;
  o.modelDirectory = r.required<std::string>("modelDirectory");
  o.lane = r.required<std::string>("lane");
  o.completedBlocks = r.required<std::vector<std::int64_t>>("completedBlocks");
  o.sourceCommit = r.required<std::string>("sourceCommit");
  o.sourceDirtyInputs = r.required<std::int64_t>("sourceDirtyInputs");
  o.hostInputsMatchCheckout = r.required<bool>("hostInputsMatchCheckout");
  o.hostInputsDiffering = r.required<std::vector<std::string>>("hostInputsDiffering");
  o.kernelsMatchBuild = r.required<bool>("kernelsMatchBuild");
  o.kernelsDiffering = r.required<std::vector<std::string>>("kernelsDiffering");
  o.physicalRows = r.required<std::int64_t>("physicalRows");
  o.validRows = r.required<std::int64_t>("validRows");
  o.gpuSeconds = r.required<double>("gpuSeconds");
  o.wallSeconds = r.required<double>("wallSeconds");
  o.session = r.required<std::string>("session");
  return o;
}

Value FluxKlein4BFeatureProducerObservation::toJson() const {
  return KeyedWriter()
      .required("modelDirectory", modelDirectory)
      .required("lane", lane)
      .required("completedBlocks", completedBlocks)
      .required("sourceCommit", sourceCommit)
      .required("sourceDirtyInputs", sourceDirtyInputs)
      .required("hostInputsMatchCheckout", hostInputsMatchCheckout)
      .required("hostInputsDiffering", hostInputsDiffering)
      .required("kernelsMatchBuild", kernelsMatchBuild)
      .required("kernelsDiffering", kernelsDiffering)
      .required("physicalRows", physicalRows)
      .required("validRows", validRows)
      .required("gpuSeconds", gpuSeconds)
      .required("wallSeconds", wallSeconds)
      .required("session", session)
      .take();
}

// ---- conditioning

void FluxKlein4BConditioningExecution::validate(bool promptCacheHit) const {
  constexpr auto mismatch = FluxKlein4BRouteErrorKind::requestMismatch;
  feature.validate();
  require(cacheHit == promptCacheHit, mismatch);
  require(isFiniteNonNegative(headHostSeconds) && isFiniteNonNegative(headGPUCommandSeconds), mismatch);
  if (cacheHit) require(headHostSeconds == 0 && headGPUCommandSeconds == 0, mismatch);
}

FluxKlein4BConditioningExecution FluxKlein4BConditioningExecution::fromJson(const Value& value,
                                                                          const CodingPath& path) {
  KeyedReader r(value, path);
  return FluxKlein4BConditioningExecution{r.required<FluxKlein4BFeatureProducerObservation>("feature"),
                                          r.required<double>("headHostSeconds"),
                                          r.required<double>("headGPUCommandSeconds"), r.required<bool>("cacheHit")};
}

Value FluxKlein4BConditioningExecution::toJson() const {
  return KeyedWriter()
      .required("feature", feature)
      .required("headHostSeconds", headHostSeconds)
      .required("headGPUCommandSeconds", headGPUCommandSeconds)
      .required("cacheHit", cacheHit)
      .take();
}

// ---- execution

FluxKlein4BExecution::Picture FluxKlein4BExecution::Picture::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  return Picture{r.required<ReferenceAssetID>("assetID"), r.required<std::int64_t>("width"),
                 r.required<std::int64_t>("height")};
}

Value FluxKlein4BExecution::Picture::toJson() const {
  return KeyedWriter().required("assetID", assetID).required("width", width).required("height", height).take();
}

void FluxKlein4BExecution::validate(const FluxKlein4BRoute& route) const {
  constexpr auto mismatch = FluxKlein4BRouteErrorKind::requestMismatch;
  if (conditioning) conditioning->validate(promptCacheHit);
  // steps + 1 computed without overflow: a huge step count simply cannot match.
  std::int64_t expected = 0;
  require(!__builtin_add_overflow(route.steps, 1, &expected), mismatch);
  require(!sigmas.empty() && static_cast<std::int64_t>(sigmas.size()) == expected, mismatch);
  for (float s : sigmas) require(std::isfinite(s), mismatch);
  require(sigmas.front() > 0.0f && sigmas.back() == 0.0f, mismatch);
  for (std::size_t i = 1; i < sigmas.size(); ++i) require(sigmas[i] < sigmas[i - 1], mismatch);
  require(pictures.size() <= 10, mismatch);
  require((mode == Mode::generate) == pictures.empty(), mismatch);
  for (const Picture& p : pictures) {
    require(FluxKlein4BRoute::isValidDimension(p.width) && FluxKlein4BRoute::isValidDimension(p.height), mismatch);
  }
  require(adapterModuleCount == (route.adapter ? FluxKlein4BRoute::adapterModuleCount : 0), mismatch);
}

FluxKlein4BExecution FluxKlein4BExecution::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  FluxKlein4BExecution e;
  e.mode = r.required<Mode>("mode");
  e.seed = r.required<std::uint64_t>("seed");
  e.sigmas = r.required<std::vector<float>>("sigmas");
  e.pictures = r.required<std::vector<Picture>>("pictures");
  e.adapterModuleCount = r.required<std::int64_t>("adapterModuleCount");
  e.promptCacheHit = r.required<bool>("promptCacheHit");
  e.transformerReused = r.required<bool>("transformerReused");
  e.conditioning = r.optional<FluxKlein4BConditioningExecution>("conditioning");
  return e;
}

Value FluxKlein4BExecution::toJson() const {
  return KeyedWriter()
      .required("mode", mode)
      .required("seed", seed)
      .required("sigmas", sigmas)
      .required("pictures", pictures)
      .required("adapterModuleCount", adapterModuleCount)
      .required("promptCacheHit", promptCacheHit)
      .required("transformerReused", transformerReused)
      .optional("conditioning", conditioning)
      .take();
}

// ---- route

FluxKlein4BRoute FluxKlein4BRoute::make(FluxKlein4BPackIdentity pack, std::int64_t width, std::int64_t height,
                                        std::int64_t steps, float guidanceScale,
                                        std::optional<FluxKlein4BAdapterIdentity> adapter,
                                        std::optional<FluxKlein4BExecution> execution) {
  return FluxKlein4BRoute{std::move(pack),  std::string(recipeID), std::string(rngRecipeID),
                          width,            height,                steps,
                          guidanceScale,    std::move(adapter),    std::move(execution)};
}

bool FluxKlein4BRoute::isValidDimension(std::int64_t side) {
  return side >= minimumDimension && side <= maximumDimension && side % dimensionMultiple == 0;
}

void FluxKlein4BRoute::validate() const {
  pack.validate();
  require(recipe == recipeID && rngRecipe == rngRecipeID, FluxKlein4BRouteErrorKind::invalidRecipe);
  FluxCheckpoint pin = FluxCheckpoint::shipped();
  require(steps == pin.steps && guidanceScale == pin.guidanceScale, FluxKlein4BRouteErrorKind::invalidRecipe);
  require(isValidDimension(width) && isValidDimension(height), FluxKlein4BRouteErrorKind::invalidGeometry);
  if (adapter) adapter->validate();
  if (execution) execution->validate(*this);
}

FluxKlein4BRoute FluxKlein4BRoute::fromJson(const Value& value, const CodingPath& path) {
  KeyedReader r(value, path);
  FluxKlein4BRoute out;
  out.pack = r.required<FluxKlein4BPackIdentity>("pack");
  out.recipe = r.required<std::string>("recipe");
  out.rngRecipe = r.required<std::string>("rngRecipe");
  out.width = r.required<std::int64_t>("width");
  out.height = r.required<std::int64_t>("height");
  out.steps = r.required<std::int64_t>("steps");
  out.guidanceScale = r.required<float>("guidanceScale");
  out.adapter = r.optional<FluxKlein4BAdapterIdentity>("adapter");
  out.execution = r.optional<FluxKlein4BExecution>("execution");
  return out;
}

Value FluxKlein4BRoute::toJson() const {
  return KeyedWriter()
      .required("pack", pack)
      .required("recipe", recipe)
      .required("rngRecipe", rngRecipe)
      .required("width", width)
      .required("height", height)
      .required("steps", steps)
      .required("guidanceScale", guidanceScale)
      .optional("adapter", adapter)
      .optional("execution", execution)
      .take();
}

}  // namespace LumoraDomain
