#pragma once
// For each of the Fast model's 512 teacher rows: its role, token, mask, position and the student
// feature row that feeds it. The checking initialiser is the single gate every plan passes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "LumoraInference/GlintraImageHeadError.h"
#include "LumoraTokenizer/FluxKlein4BPromptGrid.h"

namespace LumoraInference {

struct GlintraImageHeadRowPlan {
  using Role = LumoraTokenizer::FluxKlein4BPromptGrid::Role;

  static constexpr std::int64_t rowCount = 512;
  static constexpr std::int64_t teacherVocabulary = 151936;
  static constexpr std::int64_t teacherPadID = 151643;

  std::vector<Role> roles;
  std::vector<std::int64_t> teacherTokenIDs;
  std::vector<std::int64_t> attentionMask;
  std::vector<std::int64_t> positions;
  std::vector<std::int64_t> studentRows;
  std::int64_t studentValidRows = 0;
  std::int64_t studentPhysicalRows = 0;
  std::int64_t untruncatedTeacherTokens = 0;

  // Checks every invariant in order and stops at the first failure (GlintraImageHeadError).
  GlintraImageHeadRowPlan(std::vector<Role> roles, std::vector<std::int64_t> tokenIDs,
                          std::vector<std::int64_t> mask, std::vector<std::int64_t> positions,
                          std::vector<std::int64_t> studentRows, std::int64_t studentValidRows,
                          std::int64_t studentPhysicalRows, std::int64_t untruncatedTeacherTokens);
  // From a teacher grid and the student's token spans and row counts; the grid's row-map errors
  // pass through.
  static GlintraImageHeadRowPlan fromGrid(const LumoraTokenizer::FluxKlein4BPromptGrid& grid,
                                          const std::vector<std::optional<std::vector<std::int64_t>>>& studentSpans,
                                          std::int64_t studentValidRows, std::int64_t studentPhysicalRows);

  bool operator==(const GlintraImageHeadRowPlan&) const = default;

  // "prefix:k:id", "prompt", "suffix:k:id" or "padding:id" per row.
  std::vector<std::string> structuralKeys() const;
  // Each row's key position in a fitted head's key list; fails at the first absent key.
  std::vector<std::uint32_t> structuralKeyIndices(const std::vector<std::string>& keys) const;
  std::int64_t teacherValidRows() const;
  bool isTeacherTruncated() const { return untruncatedTeacherTokens > rowCount; }
};

}  // namespace LumoraInference
