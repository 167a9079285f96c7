#pragma once
// Every fixed number of the FLUX Klein 4B transformer in one value: widths, head layout, block
// counts, context width, the ConvRot rotation group and the token budget. The engine reads its
// shapes from here only; production runs `klein4B()`, and tests hand in a narrower model of the
// same shape so a whole step can be checked against a host reference in a moment.
#include <cstdint>
#include <string>
#include <vector>

namespace LumoraInference {

struct FluxKlein4BArchitecture {
  int64_t hiddenSize = 3072;
  int64_t headWidth = 128;
  int64_t mlpWidth = 9216;
  int64_t contextWidth = 7680;
  int64_t latentChannels = 128;
  int64_t timestepWidth = 256;
  int64_t doubleBlockCount = 5;
  int64_t singleBlockCount = 20;
  int64_t rotationGroup = 1024;
  // The widest projection input (a single block's second linear: attention beside the MLP).
  int64_t workspaceColumns = 12288;
  // The largest token count whose widest tensor (the single blocks' first linear output)
  // holds fewer than 2^31 elements.
  int64_t maximumTotalTokens = 77672;
  std::vector<int64_t> ropeAxes{32, 32, 32, 32};

  // The real model.
  static const FluxKlein4BArchitecture& klein4B();

  int64_t headCount() const { return hiddenSize / headWidth; }
  int64_t qkvWidth() const { return 3 * hiddenSize; }
  int64_t mlpInputWidth() const { return 2 * mlpWidth; }
  int64_t doubleModulationWidth() const { return 6 * hiddenSize; }
  int64_t singleModulationWidth() const { return 3 * hiddenSize; }
  int64_t finalModulationWidth() const { return 2 * hiddenSize; }
  int64_t singleLinear1Width() const { return qkvWidth() + mlpInputWidth(); }
  int64_t singleLinear2Columns() const { return hiddenSize + mlpWidth; }
  // 9 shared projections, 8 per double block (4 per stream), 2 per single block.
  int64_t projectionCount() const { return 9 + 8 * doubleBlockCount + 2 * singleBlockCount; }
  // Query and key scales of both streams per double block, of the joint stream per single block.
  int64_t normCount() const { return 4 * doubleBlockCount + 2 * singleBlockCount; }

  bool operator==(const FluxKlein4BArchitecture&) const = default;
};

}  // namespace LumoraInference
