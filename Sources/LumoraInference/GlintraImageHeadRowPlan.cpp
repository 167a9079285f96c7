#include "LumoraInference/GlintraImageHeadRowPlan.h"

#include <array>
#include <numeric>
#include <unordered_map>

namespace LumoraInference {

namespace {

[[noreturn]] void fail(const std::string& reason) { throw GlintraImageHeadError(reason); }

std::string roleFailure(std::int64_t row) {
  return "Row roles must be contiguous prefix, prompt, suffix, padding (row " + std::to_string(row) + ")";
}

bool validTeacherToken(std::int64_t id) {
  return static_cast<std::uint64_t>(id) < static_cast<std::uint64_t>(GlintraImageHeadRowPlan::teacherVocabulary);
}

}  // namespace

GlintraImageHeadRowPlan::GlintraImageHeadRowPlan(std::vector<Role> rolesIn, std::vector<std::int64_t> tokenIDs,
                                                 std::vector<std::int64_t> mask,
                                                 std::vector<std::int64_t> positionsIn,
                                                 std::vector<std::int64_t> studentRowsIn, std::int64_t validRows,
                                                 std::int64_t physicalRows, std::int64_t untruncated)
    : roles(std::move(rolesIn)),
      teacherTokenIDs(std::move(tokenIDs)),
      attentionMask(std::move(mask)),
      positions(std::move(positionsIn)),
      studentRows(std::move(studentRowsIn)),
      studentValidRows(validRows),
      studentPhysicalRows(physicalRows),
      untruncatedTeacherTokens(untruncated) {
  constexpr auto R = static_cast<std::size_t>(rowCount);
  bool shape = roles.size() == R && teacherTokenIDs.size() == R && attentionMask.size() == R &&
               positions.size() == R && studentRows.size() == R;
  for (std::size_t i = 0; shape && i < R; ++i) shape = positions[i] == static_cast<std::int64_t>(i);
  for (std::size_t i = 0; shape && i < R; ++i) shape = attentionMask[i] == 0 || attentionMask[i] == 1;
  if (!shape) fail("Row plan must carry exactly 512 rows, physical positions and a 0/1 mask");

  const std::int64_t n = std::accumulate(attentionMask.begin(), attentionMask.end(), std::int64_t{0});
  bool padding = n > 0;
  for (std::int64_t i = 0; padding && i < rowCount; ++i) padding = attentionMask[i] == (i < n ? 1 : 0);
  if (!padding || untruncatedTeacherTokens < 1 || n != std::min<std::int64_t>(untruncatedTeacherTokens, rowCount)) {
    fail("Teacher mask must be right padding that matches the untruncated token count");
  }

  if (roles[0] == Role::padding) fail(roleFailure(0));
  if (!validTeacherToken(teacherTokenIDs[0])) fail("Teacher token identity is invalid at row 0");
  for (std::int64_t r = 1; r < rowCount; ++r) {
    const Role role = roles[r];
    if (role < roles[r - 1] || (role == Role::padding) != (r >= n)) fail(roleFailure(r));
    const bool tokenOK = role == Role::padding ? teacherTokenIDs[r] == teacherPadID : validTeacherToken(teacherTokenIDs[r]);
    if (!tokenOK) fail("Teacher token identity is invalid at row " + std::to_string(r));
  }

  bool hasPrompt = false;
  for (Role role : roles) hasPrompt = hasPrompt || role == Role::prompt;
  if (roles[0] != Role::prefix || !hasPrompt) fail("Row plan lacks the template prefix (sink row 0) or prompt rows");

  std::int64_t expectedPhysical = 0;
  if (studentValidRows < 1 || __builtin_add_overflow(studentValidRows, rowCount - n, &expectedPhysical) ||
      expectedPhysical != studentPhysicalRows) {
    fail("Student physical rows must be valid rows plus one evaluated pad per teacher pad");
  }

  std::int64_t previous = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    if (studentRows[i] < previous || studentRows[i] >= studentValidRows) {
      fail("Student end alignment must be nondecreasing within valid rows (row " + std::to_string(i) + ")");
    }
    previous = studentRows[i];
  }
  if (untruncatedTeacherTokens <= rowCount && studentRows[n - 1] != studentValidRows - 1) {
    fail("Untruncated grid must close on the last student token");
  }
  for (std::int64_t i = n; i < rowCount; ++i) {
    if (studentRows[i] != studentValidRows + (i - n)) {
      fail("Teacher pad row " + std::to_string(i) + " must map to its evaluated student pad query");
    }
  }
}

GlintraImageHeadRowPlan GlintraImageHeadRowPlan::fromGrid(
    const LumoraTokenizer::FluxKlein4BPromptGrid& grid,
    const std::vector<std::optional<std::vector<std::int64_t>>>& studentSpans, std::int64_t validRows,
    std::int64_t physicalRows) {
  std::vector<std::int64_t> rows = grid.studentRowMap(studentSpans, validRows, physicalRows);
  return GlintraImageHeadRowPlan(grid.roles(), grid.encoding.inputIDs, grid.encoding.attentionMask,
                                 grid.encoding.positionIDs, std::move(rows), validRows, physicalRows,
                                 grid.encoding.untruncatedTokenCount);
}

std::int64_t GlintraImageHeadRowPlan::teacherValidRows() const {
  return std::accumulate(attentionMask.begin(), attentionMask.end(), std::int64_t{0});
}

std::vector<std::string> GlintraImageHeadRowPlan::structuralKeys() const {
  std::array<std::int64_t, 4> counters{};
  std::vector<std::string> keys;
  keys.reserve(roles.size());
  for (std::size_t r = 0; r < roles.size(); ++r) {
    const Role role = roles[r];
    const std::int64_t k = counters[static_cast<std::size_t>(role)]++;
    const std::string id = std::to_string(teacherTokenIDs[r]);
    switch (role) {
      case Role::prefix: keys.push_back("prefix:" + std::to_string(k) + ":" + id); break;
      case Role::prompt: keys.push_back("prompt"); break;
      case Role::suffix: keys.push_back("suffix:" + std::to_string(k) + ":" + id); break;
      case Role::padding: keys.push_back("padding:" + id); break;
    }
  }
  return keys;
}

std::vector<std::uint32_t> GlintraImageHeadRowPlan::structuralKeyIndices(const std::vector<std::string>& keys) const {
  if (keys.size() >= (std::size_t{1} << 32)) fail("Structural key list exceeds UInt32 indexing");
  std::unordered_map<std::string, std::uint32_t> index;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // A fitted head holds each key once; a repeated key is a malformed list, not a choice.
    if (!index.emplace(keys[i], static_cast<std::uint32_t>(i)).second) {
      fail("Structural key " + keys[i] + " is repeated in the fitted head");
    }
  }
  const std::vector<std::string> rowKeys = structuralKeys();
  std::vector<std::uint32_t> out;
  out.reserve(rowKeys.size());
  for (std::size_t r = 0; r < rowKeys.size(); ++r) {
    auto it = index.find(rowKeys[r]);
    if (it == index.end()) {
      fail("Structural key " + rowKeys[r] + " at row " + std::to_string(r) + " is absent from the fitted head");
    }
    out.push_back(it->second);
  }
  return out;
}

}  // namespace LumoraInference
