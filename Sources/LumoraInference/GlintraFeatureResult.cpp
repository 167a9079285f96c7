#include "LumoraInference/GlintraFeatureResult.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <set>

#include "LumoraInference/GlintraFeatureChecks.h"
#include "LumoraInference/GlintraFeatureError.h"
#include "Platform/Log/Log.h"

namespace LumoraInference {

namespace fs = std::filesystem;
using SafeTensorsKit::SafeTensorDType;

namespace {

[[noreturn]] void fail(const std::string& text) { throw GlintraFeatureError::protocolFailure(text); }

const std::vector<std::string>& featureTensorNames() {
  static const std::vector<std::string> names = {"features", "input_ids", "positions", "valid_mask"};
  return names;
}

bool finiteNonNegative(double value) { return std::isfinite(value) && value >= 0; }

SafeTensorsKit::SafeTensorsFile verifiedArchive(const GlintraFeatureDone& done, const GlintraFeatureRequest& request,
                                                const fs::path& url, const GlintraFeatureReady& ready,
                                                const GlintraFeatureReference& reference,
                                                FluxKlein4BCurrentFiles::Stamp& storage, std::int64_t& payload) {
  const auto& names = featureTensorNames();
  if (!done.file || !ready.geometry || done.protocol != "glintra.feature.v1" || done.event != "done" ||
      done.file->path != url.string() || done.file->format != "safetensors" || done.file->mode != "0600" ||
      done.file->durable != "F_FULLFSYNC file and directory" || done.file->tensors != names || done.file->bytes == 0) {
    fail("Producer did not publish a verified real feature file");
  }
  reference.requireAdmitted(done.identity, false);
  if (done.identity.model_dir != ready.identity.model_dir || done.identity.lane != ready.identity.lane ||
      done.identity.files != ready.identity.files || !(done.identity.feature_binary == ready.identity.feature_binary)) {
    fail("Feature identity changed from ready");
  }
  const std::int64_t N = done.rows.physical;
  const std::int64_t H = ready.geometry->hidden;
  const std::int64_t L = ready.geometry->layers;
  if (N < 1 || !ready.ctx || *ready.ctx < N || H < 1) fail("Invalid native feature row/plane/hidden dimensions");
  const std::int64_t blocks = static_cast<std::int64_t>(request.completedBlocks.size());
  const std::int64_t P = featureElementCount({blocks + (request.finalNorm ? 1 : 0)});
  const std::int64_t rowWidth = featureElementCount({P, H});
  const std::int64_t rowBytes = featureElementCount({rowWidth, 2});
  const std::int64_t planeBytes = featureElementCount({H, 2});
  payload = featureElementCount({N, rowBytes});

  const auto& rows = done.rows;
  const std::int64_t T = rows.tokens;
  const std::int64_t V = rows.valid;
  const GlintraFeatureOverflow policy = request.overflow.value_or(GlintraFeatureOverflow::reject);
  const bool shape =
      payload <= 9223372036837998591LL && done.file->bytes >= static_cast<std::uint64_t>(payload) && T >= 1 &&
      V <= N && done.layout.tensor == "features" && done.layout.dtype == "BF16" &&
      done.layout.order == "row-major [position, plane, hidden]" &&
      done.layout.shape == std::vector<std::int64_t>{N, P, H} &&
      done.layout.concatenated == std::vector<std::int64_t>{N, rowWidth} &&
      done.layout.strides_bytes == std::vector<std::int64_t>{rowBytes, planeBytes, 2} &&
      done.layout.payload_bytes == payload && (request.physicalRows ? *request.physicalRows == N : T == N) &&
      V == std::min(N, T) && T == done.tokens.count && rows.truncated_tokens == T - V && rows.pad_rows == N - V &&
      rows.pad_id == request.padID && rows.positions == "position p = physical row p, from 0" &&
      rows.pad_semantics == "pad rows are evaluated pad tokens at their positions, prefilled after every prompt row" &&
      rows.overflow == policy && (rows.truncated_tokens == 0 || policy == GlintraFeatureOverflow::truncate) &&
      static_cast<std::int64_t>(done.planes.size()) == P;
  if (!shape) fail("Native feature physical shape/padding/grid differs from its explicit request");

  for (std::int64_t k = 0; k < blocks; ++k) {
    const auto& plane = done.planes[k];
    const std::int64_t c = request.completedBlocks[k];
    if (plane.index != k || plane.kind != "residual" || plane.completed_blocks != c || plane.zero_based_layer != c - 1 ||
        plane.semantics != "complete post-block residual, before the final norm") {
      fail("Producer feature tap/norm order differs");
    }
  }
  if (request.finalNorm) {
    const auto& plane = done.planes.back();
    if (plane.index != blocks || plane.kind != "final_norm" || plane.completed_blocks != L ||
        plane.zero_based_layer != L - 1 ||
        plane.semantics != "model.norm (final RMSNorm) of the last block's residual, the lm_head input") {
      fail("Producer final-norm plane differs");
    }
  }

  requireProducerTokens(request.input, ready.geometry->vocab, ready.tokenizer.bos_id,
                        reference.renderedText(request.input), done.tokens);

  const auto& prefill = done.prefill;
  if (prefill.path != "SPEC-20 wide TensorOps prefill" || !ready.projection || *ready.projection != prefill.projection ||
      prefill.ctx != *ready.ctx || !ready.block_rows || *ready.block_rows != prefill.block_rows || prefill.chunks < 1 ||
      !finiteNonNegative(prefill.gpu_seconds) || !finiteNonNegative(prefill.wall_seconds) ||
      prefill.session != "fresh from position 0 per request; ctx rows sized at start") {
    fail("Native feature prefill/lifetime telemetry differs");
  }

  storage = FluxKlein4BCurrentFiles::nonemptyRegularStamp(url);
  if (storage.permissionBits() != 0600 || static_cast<std::uint64_t>(storage.size) != done.file->bytes) {
    fail("Feature output storage mode/byte count differs");
  }
  SafeTensorsKit::SafeTensorsFile archive(url);
  std::set<std::string> present;
  for (const auto& [name, descriptor] : archive.tensors()) present.insert(name);
  if (present != std::set<std::string>(names.begin(), names.end()) || !archive.metadata().contains("glintra.feature")) {
    fail("Feature output inventory/metadata is incomplete");
  }
  const GlintraFeatureDone stored =
      GlintraFeatureDone::fromJson(Platform::Json::parse(archive.metadata().at("glintra.feature")));
  if (stored.id || stored.event || stored.file || stored.protocol != done.protocol || !(stored.layout == done.layout) ||
      !(stored.planes == done.planes) || !(stored.rows == done.rows) || !(stored.tokens == done.tokens) ||
      !(stored.prefill == done.prefill) || stored.identity.model_dir != done.identity.model_dir ||
      stored.identity.lane != done.identity.lane || stored.identity.files != done.identity.files ||
      !(stored.identity.feature_binary == done.identity.feature_binary)) {
    fail("Safetensors metadata differs from its actual producer reply");
  }
  requireFeatureTensor("features", SafeTensorDType::bf16, {N, P, H}, archive);
  requireFeatureTensor("input_ids", SafeTensorDType::i32, {N}, archive);
  requireFeatureTensor("positions", SafeTensorDType::i32, {N}, archive);
  requireFeatureTensor("valid_mask", SafeTensorDType::u8, {N}, archive);
  std::uint64_t offset = 0;
  for (const auto& name : names) {
    const auto descriptor = archive.descriptor(name);
    if (descriptor.dataOffsets.lowerBound != offset) fail("Feature tensors have gaps/reordering");
    offset = descriptor.dataOffsets.upperBound;
  }
  if (offset + static_cast<std::uint64_t>(archive.dataSectionOffset()) != static_cast<std::uint64_t>(archive.fileSize())) {
    fail("Feature file contains unclaimed payload bytes");
  }
  return archive;
}

}  // namespace

GlintraFeatureResult::GlintraFeatureResult(const GlintraFeatureDone& done, const GlintraFeatureRequest& request,
                                           const fs::path& url, const GlintraFeatureReady& ready,
                                           const GlintraFeatureReference& reference)
    : url_(url),
      metadata_(done),
      archive_([&] {
        FluxKlein4BCurrentFiles::Stamp storage;
        std::int64_t payload = 0;
        SafeTensorsKit::SafeTensorsFile archive = verifiedArchive(done, request, url, ready, reference, storage, payload);
        archive.withTensorBytes("features",
                                [&](std::span<const std::uint8_t> bytes) { requireFiniteFeaturePayload(bytes, payload); });
        std::vector<std::int64_t> ids = archive.withTensorBytes("input_ids", widenInt32Values);
        std::vector<std::int64_t> positions = archive.withTensorBytes("positions", widenInt32Values);
        std::vector<std::int64_t> mask = archive.withTensorBytes("valid_mask", widenUInt8Values);
        const auto& rows = done.rows;
        std::vector<std::int64_t> expected(done.tokens.ids.begin(),
                                           done.tokens.ids.begin() + std::min<std::int64_t>(rows.valid, done.tokens.count));
        if (rows.pad_rows >= 1) {
          if (!request.padID) fail("Feature pad rows have no explicit ID");
          expected.insert(expected.end(), static_cast<std::size_t>(rows.pad_rows), *request.padID);
        }
        std::vector<std::int64_t> ordinal(positions.size());
        for (std::size_t i = 0; i < ordinal.size(); ++i) ordinal[i] = static_cast<std::int64_t>(i);
        std::vector<std::int64_t> maskShape(static_cast<std::size_t>(rows.physical), 0);
        std::fill(maskShape.begin(), maskShape.begin() + rows.valid, 1);
        if (ids != expected || ids != rows.input_ids || mask != rows.valid_mask || positions != ordinal ||
            mask != maskShape || FluxKlein4BCurrentFiles::nonemptyRegularStamp(url) != storage) {
          fail("Actual feature input-ID/position/mask tensors or storage changed");
        }
        reference.requireUnchanged();
        inputIDs_ = std::move(ids);
        positions_ = std::move(positions);
        validMask_ = std::move(mask);
        return archive;
      }()) {}

GlintraFeatureResult::Disposal::~Disposal() {
  if (keep) return;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    Platform::Log::Logger("com.lumora.inference", "features")
        .error("Verified feature file could not be removed: {}", path.string());
  }
}

void GlintraFeatureResult::removeFileWhenReleased() {
  if (disposal_) return;
  disposal_ = std::make_shared<Disposal>();
  disposal_->path = url_;
}

void GlintraFeatureResult::keepFile() {
  if (disposal_) disposal_->keep = true;
}

}  // namespace LumoraInference
