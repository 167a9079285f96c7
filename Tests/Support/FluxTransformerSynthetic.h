#pragma once
// Synthetic FLUX Klein transformer checkpoints in the real file format, and a host reference
// of one transformer step over the same values.
//
// A checkpoint holds every tensor of the checkpoint contract under its real name (prefix
// "model.diffusion_model."), for any model shape: the real one (the generator) or a narrower
// one of the same layout (tests). Projections are BF16, or ConvRot where asked and allowed
// (input columns a multiple of 1024): int8 ".weight", float32 ".weight_scale" [rows, 1] and the
// 90-byte ".comfy_quant" descriptor. Values are seeded per tensor name, so the reference can
// make any tensor again without reading the file, and the file is written one tensor at a time.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace TestSupport {

struct FluxTransformerShape {
  int64_t hiddenSize = 3072;
  int64_t mlpWidth = 9216;
  int64_t contextWidth = 7680;
  int64_t doubleBlockCount = 5;
  int64_t singleBlockCount = 20;
  int64_t latentChannels = 128;
  int64_t timestepWidth = 256;
  int64_t headWidth = 128;
  int64_t rotationGroup = 1024;
};

// A model of the real layout small enough for a test: 2 heads, 1 + 2 blocks. Its text
// projection and its single blocks' second linear (1024 columns each) can be ConvRot.
FluxTransformerShape tinyFluxTransformerShape();

enum class FluxProjectionStorage { bf16, convRot };

// The 90-byte ConvRot descriptor: format "int8_tensorwise", convrot true, group size 1024,
// per_row true, with one blank after each colon and comma.
std::string fluxConvRotDescriptor(int64_t groupSize = 1024);

struct FluxCheckpointTensor {
  std::string name;  // full name
  std::string dtype;  // "BF16", "I8", "F32", "U8"
  std::vector<int64_t> shape;
  int64_t inputColumns = 0;  // of the projection a weight, scale or descriptor belongs to
  // When set, the tensor's bytes instead of the seeded values (zero-padded or cut to size).
  std::optional<std::string> bytes;
};

// Every tensor of the checkpoint in contract order. ConvRot storage applies to the projections
// whose input width is a multiple of the rotation group.
std::vector<FluxCheckpointTensor> fluxCheckpointTensors(const FluxTransformerShape& shape,
                                                        FluxProjectionStorage storage);

// The bytes of one tensor of the synthetic checkpoint (seeded by `seed` and the name).
void fillFluxCheckpointTensor(const FluxCheckpointTensor& tensor, const FluxTransformerShape& shape, uint64_t seed,
                              uint8_t* bytes, size_t count);

// Writes the checkpoint (temporary name, then rename), tensor by tensor; `extra` tensors are
// appended (BF16 ones filled with zeros), and with `fileBytes` above 0 the header is padded to
// that file size. Returns the file's size.
int64_t writeFluxCheckpoint(const std::filesystem::path& path, const FluxTransformerShape& shape,
                            FluxProjectionStorage storage, uint64_t seed,
                            const std::vector<FluxCheckpointTensor>& extra = {}, int64_t fileBytes = 0);

// Writes exactly `tensors` (seeded values unless a tensor carries its bytes).
int64_t writeFluxCheckpointTensors(const std::filesystem::path& path, const FluxTransformerShape& shape, uint64_t seed,
                                   const std::vector<FluxCheckpointTensor>& tensors, int64_t fileBytes = 0);

// Writes "flux-klein4b-checkpoint.json" in `folder` (the shipped pin's layout) with the given
// clear archive byte count, and returns its bytes.
std::string writeFluxCheckpointPin(const std::filesystem::path& folder, int64_t clearArchiveBytes);

// One transformer step on the host, in the order and with the roundings of the engine's kernels:
// f64 arithmetic, BF16 wherever the engine stores BF16, ConvRot projections through the
// kernels' rotate-quantise and exact int8 product. `input` [I x 128], `context` [T x context
// width], `positions` [(T + I) x 4] (text rows first). Returns the prediction [I x 128].
std::vector<uint16_t> fluxReferenceStep(const FluxTransformerShape& shape, FluxProjectionStorage storage,
                                        uint64_t seed, const std::vector<uint16_t>& input,
                                        const std::vector<uint16_t>& context, const std::vector<float>& positions,
                                        float timestep, int64_t imageTokens, int64_t textTokens);

}  // namespace TestSupport
