#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "LumoraWeights/LumoraWeightArchiveEntry.h"
#include "LumoraWeights/LumoraWeightArchiveWriter.h"
#include "Support/Fixtures/UniSVQ2ContainerBuilder.h"

namespace TestFixtures {

// One tensor encoded for a weight archive: the descriptor the writer takes and its payload.
// Payload layouts of the quantised encodings (the engines read the same):
// - groupwiseInt8: rows x paddedColumns signed bytes, then rows x paddedColumns/32 half scales;
// - groupwiseInt4: rows x columns/2 bytes (element i in the low nibble of byte i/2 when i is
//   even, else the high nibble; 4-bit two's complement), then the half scales;
// - nativeInt4UE8M0: rows x paddedColumns/2 nibble bytes as above, then one E8M0 byte per 32
//   elements of a row (scale 2^(byte - 127));
// - unisvq2: a UniSVQ2 projection container.
// shape is [rows, paddedColumns] and originalDimensions [rows, columns] for the quantised forms.
struct EncodedTensor {
  LumoraWeights::LumoraWeightTensorDescriptor descriptor;
  std::vector<std::uint8_t> payload;
  LumoraWeights::LumoraWeightArchiveTensorInput input() const;
};

EncodedTensor encodeRaw(const std::string& name, SafeTensorsKit::SafeTensorDType dtype, std::vector<std::int64_t> shape,
                        const std::vector<float>& values, std::optional<std::uint32_t> alignment = std::nullopt);
EncodedTensor encodeGroupwiseInt8(const std::string& name, std::int64_t rows, std::int64_t columns,
                                  const std::vector<float>& values);
// `columns` must be a multiple of 32.
EncodedTensor encodeGroupwiseInt4(const std::string& name, std::int64_t rows, std::int64_t columns,
                                  const std::vector<float>& values);
EncodedTensor encodeNativeInt4UE8M0(const std::string& name, std::int64_t rows, std::int64_t columns,
                                    const std::vector<float>& values);
EncodedTensor encodeUniSVQ2(const std::string& name, std::int64_t rows, std::int64_t columns, std::uint64_t seed,
                            UniSVQ2ContainerBuilder::Options options = {});

// The logical values of a stored tensor (rows x original columns for the quantised forms, the
// dense weights for unisvq2), for reference maths in tests.
std::vector<float> decodePayload(const LumoraWeights::LumoraWeightArchiveEntry& entry, std::span<const std::uint8_t> payload);

// A small set with one tensor in every storage encoding (and raw tensors of every element
// type), seeded; names are "raw.<DTYPE>", "int8", "int4", "native_int4", "unisvq2".
std::vector<EncodedTensor> everyEncoding(std::uint64_t seed);
std::vector<LumoraWeights::LumoraWeightArchiveTensorInput> inputsOf(const std::vector<EncodedTensor>& tensors);

}  // namespace TestFixtures
