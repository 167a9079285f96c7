#pragma once
// The checks that decide whether a producer's reply can be believed: token records against
// their input, feature tensor contracts, BF16 finiteness and shape arithmetic. Pure functions;
// every failure is `GlintraFeatureError::protocolFailure`.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "LumoraInference/GlintraFeatureReady.h"
#include "SafeTensorsKit/SafeTensorsFile.h"

namespace LumoraInference {

// Product of the dimensions (1 for none); every dimension at least 1, no 64-bit overflow.
std::int64_t featureElementCount(const std::vector<std::int64_t>& shape);

void requireProducerTokens(const GlintraFeatureText& input, std::int64_t vocabulary, std::int64_t bosID,
                           const std::optional<std::string>& expectedRendering, const GlintraFeatureTokens& tokens);

SafeTensorsKit::SafeTensorDescriptor requireFeatureTensor(std::string_view name, SafeTensorsKit::SafeTensorDType dtype,
                                                          const std::vector<std::int64_t>& shape,
                                                          const SafeTensorsKit::SafeTensorsFile& file);

// Little-endian BF16 words: the first infinity or NaN fails naming its index; then the byte
// count must equal `expectedBytes`.
void requireFiniteFeaturePayload(std::span<const std::uint8_t> payload, std::int64_t expectedBytes);

std::vector<std::int64_t> widenInt32Values(std::span<const std::uint8_t> bytes);
std::vector<std::int64_t> widenUInt8Values(std::span<const std::uint8_t> bytes);

}  // namespace LumoraInference
