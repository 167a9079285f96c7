#include "LumoraInference/GlintraFeatureChecks.h"

#include <set>

#include "LumoraInference/GlintraFeatureError.h"
#include "Platform/Foundation/Text.h"

namespace LumoraInference {

namespace {

[[noreturn]] void fail(const std::string& text) { throw GlintraFeatureError::protocolFailure(text); }

}  // namespace

std::int64_t featureElementCount(const std::vector<std::int64_t>& shape) {
  std::int64_t product = 1;
  for (std::int64_t d : shape) {
    if (d < 1 || __builtin_mul_overflow(product, d, &product)) fail("Native feature shape exceeds representable storage");
  }
  return product;
}

void requireProducerTokens(const GlintraFeatureText& input, std::int64_t vocabulary, std::int64_t bosID,
                           const std::optional<std::string>& expectedRendering, const GlintraFeatureTokens& tokens) {
  bool identities = tokens.framing == input.framing && tokens.count >= 1 &&
                    tokens.count == static_cast<std::int64_t>(tokens.ids.size());
  for (std::int64_t id : tokens.ids) identities = identities && id >= 0 && id < vocabulary;
  std::set<std::int64_t> seen;
  for (std::int64_t index : tokens.added_token_indices) {
    identities = identities && index >= 0 && index < tokens.count && seen.insert(index).second;
  }
  if (!identities) fail("Actual producer token identities are invalid");

  if (input.framing == GlintraFeatureFraming::tokenIDs) {
    if (!input.tokenIDs || tokens.ids != *input.tokenIDs || tokens.spans || tokens.rendered || tokens.bos_prepended) {
      fail("Token-ID framing changed its input");
    }
    return;
  }

  const bool wantsBOS = input.framing != GlintraFeatureFraming::rawVerbatim;
  const bool binding =
      input.text && input.normalization && tokens.rendered && tokens.normalization == input.normalization &&
      tokens.text_bytes == static_cast<std::int64_t>(input.text->size()) &&
      tokens.rendered_bytes == static_cast<std::int64_t>(tokens.rendered->size()) && tokens.spans &&
      static_cast<std::int64_t>(tokens.spans->size()) == tokens.count && expectedRendering &&
      *tokens.rendered == *expectedRendering && tokens.bos_prepended == wantsBOS &&
      (!tokens.bos_prepended || tokens.ids.front() == bosID);
  if (!binding) fail("Producer tokenizer text/framing/span binding differs");

  if (input.framing == GlintraFeatureFraming::rawVerbatim || input.framing == GlintraFeatureFraming::rawBOS) {
    const std::string normalized =
        *input.normalization == GlintraFeatureNormalization::nfc ? Platform::Text::nfc(*input.text) : *input.text;
    if (normalized != *tokens.rendered || !tokens.normalization_changed ||
        *tokens.normalization_changed != (normalized != *input.text)) {
      fail("Native raw input normalization/rendering differs");
    }
  }

  const auto end = static_cast<std::int64_t>(tokens.rendered->size());
  std::int64_t cursor = 0;
  const auto& spans = *tokens.spans;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (!spans[i]) {
      if (i == 0 && tokens.bos_prepended) continue;
      fail("Unexpected empty token span");
    }
    const auto& span = *spans[i];
    if (span.size() != 2 || span[0] != cursor || span[1] <= span[0] || span[1] > end) {
      fail("Producer token spans do not tile rendered UTF8 bytes");
    }
    cursor = span[1];
  }
  if (cursor != end) fail("Producer token spans leave uncovered UTF8");
}

SafeTensorsKit::SafeTensorDescriptor requireFeatureTensor(std::string_view name, SafeTensorsKit::SafeTensorDType dtype,
                                                          const std::vector<std::int64_t>& shape,
                                                          const SafeTensorsKit::SafeTensorsFile& file) {
  SafeTensorsKit::SafeTensorDescriptor descriptor = file.descriptor(name);
  if (descriptor.dtype != dtype || descriptor.shape != shape) {
    fail("Feature tensor contract differs: " + std::string(name));
  }
  return descriptor;
}

void requireFiniteFeaturePayload(std::span<const std::uint8_t> payload, std::int64_t expectedBytes) {
  const std::size_t words = payload.size() / 2;
  for (std::size_t i = 0; i < words; ++i) {
    const std::uint16_t word = static_cast<std::uint16_t>(payload[2 * i] | (payload[2 * i + 1] << 8));
    if ((word & 0x7F80) == 0x7F80) fail("Completed native feature is nonfinite at element" + std::to_string(i));
  }
  if (static_cast<std::int64_t>(payload.size()) != expectedBytes) fail("Actual feature payload size differs");
}

std::vector<std::int64_t> widenInt32Values(std::span<const std::uint8_t> bytes) {
  std::vector<std::int64_t> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint32_t word = static_cast<std::uint32_t>(bytes[4 * i]) |
                               static_cast<std::uint32_t>(bytes[4 * i + 1]) << 8 |
                               static_cast<std::uint32_t>(bytes[4 * i + 2]) << 16 |
                               static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24;
    out[i] = static_cast<std::int32_t>(word);
  }
  return out;
}

std::vector<std::int64_t> widenUInt8Values(std::span<const std::uint8_t> bytes) {
  return std::vector<std::int64_t>(bytes.begin(), bytes.end());
}

}  // namespace LumoraInference
