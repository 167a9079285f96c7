#include "LumoraInference/FluxKlein4BVAEAllocationPlan.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "FluxNativeNumerics/FluxNativeNumerics.h"
#include "LumoraInference/FluxKlein4BWeightError.h"

namespace LumoraInference {

namespace {
constexpr uint64_t kUInt32Elements = 4294967295ull;
constexpr const char* kGraphGeometry = "FLUX VAE requires actual image dimensions64...4096 divisible16";

// The graph builder's own size rule comes first, so a plan refuses a size with its sentence.
FluxKlein4BImageGeometry plannedGeometry(int64_t width, int64_t height) {
  auto fits = [](int64_t side) { return side >= 64 && side <= 4096 && side % 16 == 0; };
  if (!fits(width) || !fits(height)) throw FluxKlein4BWeightError(kGraphGeometry);
  return FluxKlein4BImageGeometry(width, height);
}
}  // namespace

int64_t FluxKlein4BVAEAllocationPlan::parameterBytes(int64_t kind) {
  switch (kind) {
    case 1:
    case 2:
    case 5:
    case 6: return 32;
    case 3:
    case 4: return 4;
    default: throw FluxKlein4BWeightError("Unknown actual FLUX VAE operation=" + std::to_string(kind));
  }
}

FluxKlein4BVAEAllocationPlan::FluxKlein4BVAEAllocationPlan(int64_t width, int64_t height, bool encode)
    : geometry(plannedGeometry(width, height)), encode(encode) {
  // The record is large (about 53 KB): keep it off the stack.
  auto graph = std::make_unique<FluxVAEPlan>();
  char message[1024] = {0};
  if (fluxVAEBuildPlan(static_cast<uint32_t>(width), static_cast<uint32_t>(height), encode ? 1 : 0, graph.get(), message,
                       sizeof message) != 0) {
    if (message[0] == '\0') throw FluxKlein4BWeightError(kGraphGeometry);
    throw FluxKlein4BWeightError(message);
  }

  const uint32_t tensorCount = graph->tensorCount;
  std::vector<int64_t> tensorBytes(tensorCount);
  for (uint32_t t = 0; t < tensorCount; ++t) {
    const FluxVAETensor& tensor = graph->tensors[t];
    uint64_t count = uint64_t(tensor.width) * tensor.height * tensor.channels;
    if (count > kUInt32Elements) {
      throw FluxKlein4BWeightError("FLUX VAE tensor exceeds its UInt32 indexing capacity: " + std::to_string(count) +
                                   " elements");
    }
    tensorBytes[t] = static_cast<int64_t>(count * 2);
  }

  const uint32_t operationCount = graph->operationCount;
  std::vector<int64_t> lastUse(tensorCount, -1);
  for (uint32_t i = 0; i < operationCount; ++i) {
    const FluxVAEOperation& op = graph->operations[i];
    lastUse.at(op.input) = i;
    if (op.kind == 4 || op.kind == 5) lastUse.at(op.auxiliary) = i;
    if (op.kind == 5) lastUse.at(op.scale) = i;
  }
  lastUse.at(graph->outputTensor) = operationCount;

  slotBytes.push_back(tensorBytes.at(graph->inputTensor));
  std::map<uint32_t, int64_t> live{{graph->inputTensor, 0}};
  std::vector<int64_t> freeList;
  int64_t running = slotBytes[0];
  auto slotOf = [&](uint32_t tensor, const char* sentence) {
    auto found = live.find(tensor);
    if (found == live.end()) throw FluxKlein4BWeightError(sentence);
    return found->second;
  };

  for (uint32_t i = 0; i < operationCount; ++i) {
    const FluxVAEOperation& op = graph->operations[i];
    int64_t inputSlot = slotOf(op.input, "FLUX VAE planned input disappeared");

    const int64_t needed = tensorBytes.at(op.output);
    auto best = freeList.end();
    for (auto it = freeList.begin(); it != freeList.end(); ++it) {
      if (slotBytes[*it] >= needed && (best == freeList.end() || slotBytes[*it] < slotBytes[*best])) best = it;
    }
    int64_t outSlot;
    if (best != freeList.end()) {
      outSlot = *best;
      freeList.erase(best);
    } else {
      outSlot = static_cast<int64_t>(slotBytes.size());
      slotBytes.push_back(needed);
    }
    live[op.output] = outSlot;

    int64_t extraSlot = 0;
    int64_t valueSlot = 0;
    if (op.kind == 4 || op.kind == 5) extraSlot = slotOf(op.auxiliary, "FLUX VAE planned residual or K/V disappeared");
    if (op.kind == 5) valueSlot = slotOf(op.scale, "FLUX VAE planned residual or K/V disappeared");

    std::string prefix(op.name, strnlen(op.name, sizeof op.name));
    const int64_t parameters = parameterBytes(op.kind);
    int64_t columns = 0;
    int64_t numerator = 0;
    if (op.kind == 5) {
      numerator = int64_t(op.outputWidth) * op.outputHeight * 2048;
    } else if (op.kind == 6) {
      uint64_t elements = uint64_t(op.outputWidth) * op.outputHeight * op.inputChannels * 9;
      if (elements > kUInt32Elements) {
        throw FluxKlein4BWeightError("FLUX VAE stride2 columns exceed UInt32 indexing capacity: " +
                                     std::to_string(elements) + " elements; original picture " +
                                     std::to_string(width) + "x" + std::to_string(height));
      }
      columns = static_cast<int64_t>(elements * 2);
    }
    stride2ColumnsBytes += columns;
    attentionNumeratorBytes += numerator;
    operationParameterBytes += parameters;
    running = std::max({running, slotBytes[outSlot], columns, numerator, parameters});

    steps.push_back(Step{op.kind, inputSlot, outSlot, extraSlot, valueSlot, op.outputWidth, op.outputHeight,
                         op.inputChannels, op.outputChannels, op.kernel, op.scale, prefix, columns, numerator});

    for (auto it = live.begin(); it != live.end();) {
      if (lastUse[it->first] == static_cast<int64_t>(i)) {
        if (it->second != 0) freeList.push_back(it->second);
        it = live.erase(it);
      } else {
        ++it;
      }
    }
  }

  auto output = live.find(graph->outputTensor);
  if (output == live.end()) throw FluxKlein4BWeightError("FLUX VAE planned output absent");
  outputSlot = output->second;

  rawInputBytes = slotBytes[0];
  for (size_t s = 1; s < slotBytes.size(); ++s) tensorPoolBytes += slotBytes[s];
  if (!encode) operationParameterBytes += 4;
  outputConversionBytes = encode ? 0 : width * height * 4;
  returnedBytes = encode ? (width / 16) * (height / 16) * 128 * 2 : width * height * 4;
  largestBufferBytes = std::max(returnedBytes, running);
}

bool FluxKlein4BVAEAllocationPlan::isSlotRead(int64_t slot, int64_t step) const {
  for (size_t i = static_cast<size_t>(std::max<int64_t>(step + 1, 0)); i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (s.inputSlot == slot) return true;
    if ((s.kind == 4 || s.kind == 5) && s.extraSlot == slot) return true;
    if (s.kind == 5 && s.valueSlot == slot) return true;
    if (s.outputSlot == slot) return false;
  }
  return slot == outputSlot;
}

}  // namespace LumoraInference
