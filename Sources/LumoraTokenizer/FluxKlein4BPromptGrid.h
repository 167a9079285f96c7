#pragma once
// The Fast lane's 512-row prompt grid: token ids in their chat frame, with the byte span of the
// framed text that each row covers.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Json/RawEnum.h"

namespace LumoraTokenizer {

// A half-open byte range lowerBound ..< upperBound.
struct ByteRange {
  std::int64_t lowerBound = 0;
  std::int64_t upperBound = 0;
  bool operator==(const ByteRange&) const = default;
};

struct FluxKlein4BPromptEncoding {
  std::vector<std::int64_t> inputIDs;      // 512 ids; pad rows hold 151643
  std::vector<std::int64_t> attentionMask;  // 1 for a token row, 0 for a pad row
  std::vector<std::int64_t> positionIDs;    // 0 ... 511
  std::int64_t untruncatedTokenCount = 0;   // tokens of the framed text before the cut to 512
  bool operator==(const FluxKlein4BPromptEncoding&) const = default;
};

enum class FluxKlein4BPromptGridRole { prefix, prompt, suffix, padding };
LUMORA_RAW_ENUM(FluxKlein4BPromptGridRole, {FluxKlein4BPromptGridRole::prefix, "prefix"},
                {FluxKlein4BPromptGridRole::prompt, "prompt"}, {FluxKlein4BPromptGridRole::suffix, "suffix"},
                {FluxKlein4BPromptGridRole::padding, "padding"})

struct FluxKlein4BPromptGrid {
  using Role = FluxKlein4BPromptGridRole;

  FluxKlein4BPromptEncoding encoding;
  std::string rendered;                      // the framed text that was tokenized
  std::string normalizedPrompt;              // the prompt in NFC
  ByteRange promptBytes;                     // where normalizedPrompt lies in rendered's bytes
  std::vector<std::optional<ByteRange>> spans;  // each row's bytes of rendered; absent for pads

  bool operator==(const FluxKlein4BPromptGrid&) const = default;

  // One role per row: a row that straddles an edge of the prompt's bytes counts as prompt.
  std::vector<Role> roles() const;

  // Maps each of the 512 rows onto a row of a second tokenization of `rendered` (the student's),
  // given per student token its [start, end] byte span. Fails with FluxKlein4BPromptError.
  std::vector<std::int64_t> studentRowMap(const std::vector<std::optional<std::vector<std::int64_t>>>& studentSpans,
                                          std::int64_t tokenCount, std::int64_t rowCount) const;
};

}  // namespace LumoraTokenizer
