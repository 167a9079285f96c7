#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "LumoraWeights/LumoraUniSVQ2CPUError.h"

namespace LumoraWeights {

// The CPU reference of one UniSVQ2 projection (a linear layer of `rows` outputs and `columns`
// inputs): two-bit codes in vectors of four, decoded per 128 x 128 tile by a scale and a 4 x 4
// affine map, wrapped in 128-point Hadamard rotations and sign vectors, with an optional input
// permutation and low-rank correction. It favours a fixed order of single-precision operations
// (ascending sums, no fused multiply-add) over speed, so results compare bit for bit.
// An immutable value: it copies every plane it needs out of the container.
class LumoraUniSVQ2CPUProjection {
 public:
  // The container's magic, "U2TXP001".
  static constexpr char magic[9] = "U2TXP001";

  // Parses and validates one container ("U2TXP001"). Throws `LumoraUniSVQ2CPUError`, or
  // `Platform::Json::DecodingError` when the container's JSON document does not parse.
  explicit LumoraUniSVQ2CPUProjection(std::span<const std::uint8_t> containerData);

  const std::string& name() const { return name_; }
  std::int64_t rows() const { return rows_; }
  std::int64_t columns() const { return columns_; }
  const std::vector<std::uint8_t>& codes() const { return codes_; }
  const std::vector<float>& scales() const { return scales_; }
  const std::vector<float>& affineA() const { return affineA_; }
  const std::vector<float>& affineB() const { return affineB_; }
  const std::vector<float>& inputSigns() const { return inputSigns_; }
  const std::optional<std::vector<std::uint32_t>>& inputPermutation() const { return inputPermutation_; }
  const std::vector<float>& outputSigns() const { return outputSigns_; }
  const std::optional<std::vector<float>>& correctionLeft() const { return correctionLeft_; }
  const std::optional<std::vector<float>>& correctionRight() const { return correctionRight_; }
  std::int64_t correctionRank() const { return correctionRank_; }
  // Both multiplier vectors are exactly their sign planes (pure +-1).
  bool inputSignsNormalized() const { return inputSignsNormalized_; }

  // The rows x columns weight matrix in the layer's own (unpermuted) input order, row-major.
  std::vector<float> denseWeights() const;

  // `count` input vectors of `columns` values each, row-major; returns count x rows outputs
  // (output j of input i at i * rows + j). Rebuilds the dense matrix on every call.
  // Throws `invalidShape` for a wrong input length, `invalidPayload` for a non-finite output.
  std::vector<float> project(std::span<const float> input, std::int64_t count) const;

 private:
  std::string name_;
  std::int64_t rows_ = 0;
  std::int64_t columns_ = 0;
  std::vector<std::uint8_t> codes_;
  std::vector<float> scales_;
  std::vector<float> affineA_;
  std::vector<float> affineB_;
  std::vector<float> inputSigns_;
  std::optional<std::vector<std::uint32_t>> inputPermutation_;
  std::vector<float> outputSigns_;
  std::optional<std::vector<float>> correctionLeft_;
  std::optional<std::vector<float>> correctionRight_;
  std::int64_t correctionRank_ = 0;
  bool inputSignsNormalized_ = false;
};

// The 128-point Walsh-Hadamard transform in place, scaled by 1/sqrt(128) through a division
// by 1.4142135f at each of the seven stages. `stride` is the distance between the values.
void walshHadamard128(float* values, std::size_t stride = 1);

}  // namespace LumoraWeights
