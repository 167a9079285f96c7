#include "LumoraMetal/FluxKlein4BModelOperators.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "LumoraMetal/FluxKlein4BProjectionWorkspace.h"
#include "LumoraMetal/FluxKleinKernels.h"
#include "LumoraMetal/FluxKleinProjectionError.h"
#include "LumoraMetal/Metal4KernelLibrary.h"
#include "Platform/Metal/Buffer.h"
#include "Platform/Metal/Device.h"
#include "Platform/Metal/Error.h"

namespace LumoraMetal {

namespace {

constexpr uint64_t kInt32Max = std::numeric_limits<int32_t>::max();

[[noreturn]] void contractMismatch() { throw FluxKleinProjectionError(FluxKleinProjectionError::kGraphContract); }
void require(bool condition) {
  if (!condition) contractMismatch();
}
int64_t rowsOf(const LumoraTensorBuffer& tensor) { return tensor.shape()[0]; }
int64_t columnsOf(const LumoraTensorBuffer& tensor) { return tensor.shape()[1]; }
int64_t elementsOf(const LumoraTensorBuffer& tensor) { return rowsOf(tensor) * columnsOf(tensor); }
int64_t ceilDiv(int64_t value, int64_t divisor) { return (value + divisor - 1) / divisor; }
uint32_t word(int64_t value) { return static_cast<uint32_t>(value); }

}  // namespace

const std::vector<FluxKlein4BModelOperators::KernelEntry>& FluxKlein4BModelOperators::kernelTable() {
  static const std::vector<KernelEntry> table{
      {"flux_klein_modulated_norm", 256},     {"flux_klein_silu", 256},
      {"flux_klein_swiglu", 256},             {"flux_klein_gated_residual", 256},
      {"flux_klein_copy_rows", 256},          {"flux_klein_qk_norm_rope", 128},
      {"flux_klein_timestep_embedding", 128}, {"flux_klein_joint_attention_staged8", 256},
  };
  return table;
}

FluxKlein4BModelOperators::FluxKlein4BModelOperators(std::shared_ptr<Metal4KernelLibrary> library,
                                                     std::shared_ptr<FluxKlein4BProjectionWorkspace> workspace)
    : FluxKlein4BModelOperators(std::move(library), std::move(workspace), Geometry{}) {}

FluxKlein4BModelOperators::FluxKlein4BModelOperators(std::shared_ptr<Metal4KernelLibrary> library,
                                                     std::shared_ptr<FluxKlein4BProjectionWorkspace> workspace,
                                                     Geometry geometry)
    : library_(std::move(library)), workspace_(std::move(workspace)), geometry_(geometry) {
  require(geometry_.modelWidth >= 256 && geometry_.modelWidth <= kModelWidth && geometry_.modelWidth % 256 == 0 &&
          geometry_.mlpWidth >= 256 && geometry_.mlpWidth <= kMLPWidth && geometry_.mlpWidth % 256 == 0);
  if (!library_ || !workspace_ || library_->device() != workspace_->device()) {
    throw FluxKleinProjectionError(FluxKleinProjectionError::kGraphDevice);
  }
  for (const auto& entry : kernelTable()) {
    auto pipeline = library_->pipeline(entry.function, entry.threadgroupWidth, 1, 1);
    if (fluxThreadExecutionWidth(*pipeline) != kFluxSimdWidth) {
      throw FluxKleinProjectionError(FluxKleinProjectionError::kGraphSimdWidth);
    }
    pipelines_[entry.function] = std::move(pipeline);
  }
}

void FluxKlein4BModelOperators::requireTensor(const LumoraTensorBuffer& tensor, LumoraTensorElement element) const {
  const auto& shape = tensor.shape();
  require(shape.size() == 2 && tensor.element() == element && shape[0] >= 1 && shape[1] >= 1 &&
          static_cast<uint64_t>(shape[0]) <= kInt32Max / static_cast<uint64_t>(shape[1]) &&
          tensor.buffer()->device() == library_->device());
}

std::shared_ptr<mtl::Buffer> FluxKlein4BModelOperators::parameterBuffer(const void* bytes, size_t length) const {
  std::shared_ptr<mtl::Buffer> buffer;
  try {
    buffer = library_->device()->makeBuffer(bytes, length, mtl::ResourceOptions{});
  } catch (const mtl::Error&) {
    buffer = nullptr;
  }
  if (!buffer) throw FluxKleinProjectionError(FluxKleinProjectionError::kGraphParameters);
  return buffer;
}

std::shared_ptr<mtl::Buffer> FluxKlein4BModelOperators::graphParameters(const uint32_t (&words)[8]) const {
  return parameterBuffer(words, sizeof words);
}

Metal4DispatchOperation FluxKlein4BModelOperators::operation(const std::string& kernel,
                                                             const std::vector<std::shared_ptr<mtl::Buffer>>& buffers,
                                                             mtl::Size threadgroups,
                                                             int64_t threadsPerThreadgroup) const {
  auto found = pipelines_.find(kernel);
  if (found == pipelines_.end()) throw FluxKleinProjectionError::pipelineAbsent(kernel);
  std::vector<Metal4ResourceBinding> bindings;
  bindings.reserve(buffers.size());
  for (const auto& buffer : buffers) bindings.push_back(Metal4ResourceBinding::buffer(buffer, 0));
  return Metal4DispatchOperation(found->second, std::move(bindings), threadgroups,
                                 mtl::Size{threadsPerThreadgroup, 1, 1}, 0, true, false);
}

Metal4DispatchOperation FluxKlein4BModelOperators::modulatedNorm(const LumoraTensorBuffer& input,
                                                                 const LumoraTensorBuffer& modulation, int64_t offset,
                                                                 const LumoraTensorBuffer& output) const {
  requireTensor(input, LumoraTensorElement::bfloat16);
  requireTensor(modulation, LumoraTensorElement::bfloat16);
  requireTensor(output, LumoraTensorElement::bfloat16);
  require(input.shape() == output.shape() && columnsOf(input) == geometry_.modelWidth && rowsOf(modulation) == 1 &&
          offset >= 0 && offset + 2 * geometry_.modelWidth <= elementsOf(modulation));
  const int64_t rows = rowsOf(input);
  const uint32_t words[8] = {word(rows), word(geometry_.modelWidth), 0, word(offset), 0, 0, 0, 0};
  return operation("flux_klein_modulated_norm",
                   {input.buffer(), modulation.buffer(), output.buffer(), graphParameters(words), workspace_->invalid()},
                   mtl::Size{rows, 1, 1}, 256);
}

Metal4DispatchOperation FluxKlein4BModelOperators::silu(const LumoraTensorBuffer& input,
                                                        const LumoraTensorBuffer& output) const {
  requireTensor(input, LumoraTensorElement::bfloat16);
  requireTensor(output, LumoraTensorElement::bfloat16);
  require(input.shape() == output.shape());
  const uint32_t words[8] = {word(rowsOf(input)), word(columnsOf(input)), 0, 0, 0, 0, 0, 0};
  return operation("flux_klein_silu", {input.buffer(), output.buffer(), graphParameters(words), workspace_->invalid()},
                   mtl::Size{ceilDiv(elementsOf(input), 256), 1, 1}, 256);
}

Metal4DispatchOperation FluxKlein4BModelOperators::swiglu(const LumoraTensorBuffer& input, int64_t inputOffset,
                                                          const LumoraTensorBuffer& output,
                                                          int64_t outputOffset) const {
  requireTensor(input, LumoraTensorElement::bfloat16);
  requireTensor(output, LumoraTensorElement::bfloat16);
  require(rowsOf(input) == rowsOf(output) && inputOffset >= 0 && inputOffset + 2 * geometry_.mlpWidth <= columnsOf(input) &&
          outputOffset >= 0 && outputOffset + geometry_.mlpWidth <= columnsOf(output) &&
          input.buffer().get() != output.buffer().get());
  const int64_t rows = rowsOf(input);
  const uint32_t words[8] = {word(rows),        word(geometry_.mlpWidth),    word(columnsOf(input)), word(columnsOf(output)),
                             word(inputOffset), word(outputOffset), 0,                      0};
  return operation("flux_klein_swiglu", {input.buffer(), output.buffer(), graphParameters(words), workspace_->invalid()},
                   mtl::Size{rows * (geometry_.mlpWidth / 256), 1, 1}, 256);
}

Metal4DispatchOperation FluxKlein4BModelOperators::gatedResidual(const LumoraTensorBuffer& residual,
                                                                 const LumoraTensorBuffer& update,
                                                                 const LumoraTensorBuffer& modulation,
                                                                 int64_t offset) const {
  requireTensor(residual, LumoraTensorElement::bfloat16);
  requireTensor(update, LumoraTensorElement::bfloat16);
  requireTensor(modulation, LumoraTensorElement::bfloat16);
  require(residual.shape() == update.shape() && columnsOf(residual) == geometry_.modelWidth && rowsOf(modulation) == 1 &&
          offset >= 0 && offset + geometry_.modelWidth <= elementsOf(modulation) &&
          residual.buffer().get() != update.buffer().get());
  const int64_t rows = rowsOf(residual);
  const uint32_t words[8] = {word(rows), word(geometry_.modelWidth), 0, word(offset), 0, 0, 0, 0};
  return operation("flux_klein_gated_residual",
                   {residual.buffer(), update.buffer(), modulation.buffer(), graphParameters(words),
                    workspace_->invalid()},
                   mtl::Size{ceilDiv(rows * geometry_.modelWidth, 256), 1, 1}, 256);
}

Metal4DispatchOperation FluxKlein4BModelOperators::copyRows(const LumoraTensorBuffer& source, int64_t sourceRow,
                                                            const LumoraTensorBuffer& destination,
                                                            int64_t destinationRow, int64_t rows,
                                                            int64_t columns) const {
  requireTensor(source, LumoraTensorElement::bfloat16);
  requireTensor(destination, LumoraTensorElement::bfloat16);
  require(rows >= 1 && columns >= 1 && columnsOf(source) >= columns && columnsOf(destination) >= columns &&
          sourceRow >= 0 && sourceRow + rows <= rowsOf(source) && destinationRow >= 0 &&
          destinationRow + rows <= rowsOf(destination) && source.buffer().get() != destination.buffer().get());
  const uint32_t words[8] = {word(rows),      word(columns),        word(columnsOf(source)), word(columnsOf(destination)),
                             word(sourceRow), word(destinationRow), 0,                       0};
  return operation("flux_klein_copy_rows", {source.buffer(), destination.buffer(), graphParameters(words)},
                   mtl::Size{ceilDiv(rows * columns, 256), 1, 1}, 256);
}

Metal4DispatchOperation FluxKlein4BModelOperators::qkNormRoPE(const LumoraTensorBuffer& qkv,
                                                              const std::shared_ptr<mtl::Buffer>& queryScale,
                                                              const std::shared_ptr<mtl::Buffer>& keyScale,
                                                              const LumoraTensorBuffer& positions,
                                                              const LumoraTensorBuffer& query,
                                                              const LumoraTensorBuffer& key,
                                                              const LumoraTensorBuffer& value,
                                                              int64_t rowOffset) const {
  requireTensor(qkv, LumoraTensorElement::bfloat16);
  requireTensor(positions, LumoraTensorElement::float32);
  requireTensor(query, LumoraTensorElement::bfloat16);
  requireTensor(key, LumoraTensorElement::bfloat16);
  requireTensor(value, LumoraTensorElement::bfloat16);
  const auto& device = library_->device();
  const mtl::Buffer* distinct[4] = {qkv.buffer().get(), query.buffer().get(), key.buffer().get(), value.buffer().get()};
  bool different = true;
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j) different = different && distinct[i] != distinct[j];
  require(columnsOf(qkv) >= 3 * geometry_.modelWidth && query.shape() == key.shape() && query.shape() == value.shape() &&
          columnsOf(query) == geometry_.modelWidth && positions.shape() == std::vector<int64_t>{rowsOf(query), 4} &&
          rowOffset >= 0 && rowOffset + rowsOf(qkv) <= rowsOf(query) && queryScale && keyScale &&
          queryScale->length() == 2 * kHeadWidth && keyScale->length() == 2 * kHeadWidth &&
          queryScale->device() == device && keyScale->device() == device && different);
  const int64_t rows = rowsOf(qkv);
  const uint32_t words[8] = {word(rows), word(kHeadWidth), word(columnsOf(qkv)), word(geometry_.modelWidth), 0, word(rowOffset), 0, 0};
  return operation("flux_klein_qk_norm_rope",
                   {qkv.buffer(), queryScale, keyScale, positions.buffer(), query.buffer(), key.buffer(),
                    value.buffer(), graphParameters(words), workspace_->invalid()},
                   mtl::Size{rows * geometry_.heads(), 1, 1}, kHeadWidth);
}

Metal4DispatchOperation FluxKlein4BModelOperators::jointAttention(const LumoraTensorBuffer& query,
                                                                  const LumoraTensorBuffer& key,
                                                                  const LumoraTensorBuffer& value,
                                                                  const LumoraTensorBuffer& output,
                                                                  int64_t segmentRows, int64_t segmentStart) const {
  requireTensor(query, LumoraTensorElement::bfloat16);
  requireTensor(key, LumoraTensorElement::bfloat16);
  requireTensor(value, LumoraTensorElement::bfloat16);
  requireTensor(output, LumoraTensorElement::bfloat16);
  const mtl::Buffer* distinct[4] = {query.buffer().get(), key.buffer().get(), value.buffer().get(),
                                    output.buffer().get()};
  bool different = true;
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j) different = different && distinct[i] != distinct[j];
  const int64_t rows = rowsOf(query);
  require(query.shape() == key.shape() && query.shape() == value.shape() && query.shape() == output.shape() &&
          columnsOf(query) == geometry_.modelWidth && segmentRows > 0 && segmentStart >= 0 &&
          segmentStart + segmentRows <= rows && different);
  unsigned char record[16];
  const uint32_t fields[4] = {word(rows), word(segmentRows), word(segmentStart), kAttentionScaleBits};
  std::memcpy(record, fields, sizeof record);
  return operation("flux_klein_joint_attention_staged8",
                   {query.buffer(), key.buffer(), value.buffer(), output.buffer(), parameterBuffer(record, sizeof record),
                    workspace_->invalid()},
                   mtl::Size{ceilDiv(rows, 128), geometry_.heads(), 1}, 256);
}

Metal4DispatchOperation FluxKlein4BModelOperators::timestepEmbedding(const LumoraTensorBuffer& output,
                                                                     float timestep) const {
  // The negated comparison also refuses NaN.
  require(!std::isnan(timestep) && timestep >= 0.0f && timestep <= 1.0f);
  requireTensor(output, LumoraTensorElement::bfloat16);
  require(output.shape() == std::vector<int64_t>{1, kTimestepWidth});
  return operation("flux_klein_timestep_embedding",
                   {output.buffer(), parameterBuffer(&timestep, sizeof timestep), workspace_->invalid()},
                   mtl::Size{1, 1, 1}, 128);
}

}  // namespace LumoraMetal
