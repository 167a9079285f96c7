#include "LumoraTokenizer/FluxKlein4BPromptEncoder.h"

#include <algorithm>
#include <cstring>

#include "Platform/Foundation/MappedFile.h"
#include "Platform/Foundation/Text.h"

namespace LumoraTokenizer {

namespace {

// The file is read here rather than by the tokenizer's file constructor, so that a reading
// failure reaches the caller with its reason instead of as a bare unreadableTokenizer.
std::shared_ptr<const TextBPETokenizer> loadTokenizer(const std::filesystem::path& tokenizerURL) {
  Platform::MappedFile file(tokenizerURL);
  const std::string_view data(reinterpret_cast<const char*>(file.data()), file.size());
  return std::make_shared<TextBPETokenizer>(data, FluxKlein4BPromptEncoder::cacheCapacity,
                                            FluxKlein4BPromptEncoder::pretokenizerPattern,
                                            TextTokenizerNormalization::precomposed);
}

}  // namespace

FluxKlein4BPromptEncoder::FluxKlein4BPromptEncoder(const std::filesystem::path& tokenizerURL)
    : tokenizer_(loadTokenizer(tokenizerURL)) {
  checkFrameTokens();
}

FluxKlein4BPromptEncoder::FluxKlein4BPromptEncoder(std::shared_ptr<const TextBPETokenizer> tokenizer)
    : tokenizer_(std::move(tokenizer)) {
  checkFrameTokens();
}

void FluxKlein4BPromptEncoder::checkFrameTokens() const {
  const std::pair<std::string_view, std::int64_t> required[] = {
      {"<|endoftext|>", endOfTextID}, {"<|im_start|>", imStartID}, {"<|im_end|>", imEndID}};
  for (const auto& [content, id] : required) {
    if (tokenizer_->addedTokenID(content) != id) {
      throw FluxKlein4BPromptError::incompatibleTokenizer("Unexpected ID for " + std::string(content));
    }
  }
}

FluxKlein4BPromptGrid FluxKlein4BPromptEncoder::promptGrid(std::string_view prompt) const {
  FluxKlein4BPromptGrid grid;
  grid.normalizedPrompt = Platform::Text::nfc(prompt);
  grid.rendered.reserve(frameHead.size() + grid.normalizedPrompt.size() + frameTail.size());
  grid.rendered.append(frameHead).append(grid.normalizedPrompt).append(frameTail);

  std::vector<std::int64_t> ids = tokenizer_->encode(grid.rendered);
  const std::string& bytes = grid.rendered;

  std::vector<ByteRange> spans;
  spans.reserve(ids.size());
  std::size_t cursor = 0;
  for (std::int64_t id : ids) {
    std::vector<std::uint8_t> token = tokenizer_->decodeBytes({id}, false);
    const std::size_t end = cursor + token.size();
    if (token.empty() || end > bytes.size() || std::memcmp(bytes.data() + cursor, token.data(), token.size()) != 0) {
      throw FluxKlein4BPromptError::incompatibleTokenizer("Teacher token bytes do not tile the exact rendered prompt");
    }
    spans.push_back(ByteRange{static_cast<std::int64_t>(cursor), static_cast<std::int64_t>(end)});
    cursor = end;
  }
  if (cursor != bytes.size()) {
    throw FluxKlein4BPromptError::incompatibleTokenizer("Teacher token grid leaves rendered bytes uncovered");
  }

  const auto kept = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(ids.size()), rowCount));
  auto& encoding = grid.encoding;
  encoding.inputIDs.assign(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(kept));
  encoding.attentionMask.assign(kept, 1);
  grid.spans.assign(spans.begin(), spans.begin() + static_cast<std::ptrdiff_t>(kept));
  encoding.inputIDs.resize(rowCount, endOfTextID);
  encoding.attentionMask.resize(rowCount, 0);
  grid.spans.resize(rowCount, std::nullopt);
  encoding.positionIDs.resize(rowCount);
  for (std::int64_t i = 0; i < rowCount; ++i) encoding.positionIDs[static_cast<std::size_t>(i)] = i;
  encoding.untruncatedTokenCount = static_cast<std::int64_t>(ids.size());
  const auto head = static_cast<std::int64_t>(frameHead.size());
  grid.promptBytes = ByteRange{head, head + static_cast<std::int64_t>(grid.normalizedPrompt.size())};
  return grid;
}

std::vector<FluxKlein4BPromptGrid::Role> FluxKlein4BPromptGrid::roles() const {
  std::vector<Role> out;
  out.reserve(spans.size());
  for (const auto& span : spans) {
    if (!span) {
      out.push_back(Role::padding);
    } else if (span->upperBound <= promptBytes.lowerBound) {
      out.push_back(Role::prefix);
    } else if (span->lowerBound < promptBytes.upperBound) {
      out.push_back(Role::prompt);
    } else {
      out.push_back(Role::suffix);
    }
  }
  return out;
}

std::vector<std::int64_t> FluxKlein4BPromptGrid::studentRowMap(
    const std::vector<std::optional<std::vector<std::int64_t>>>& studentSpans, std::int64_t tokenCount,
    std::int64_t rowCount) const {
  const auto fail = [](const char* message) -> FluxKlein4BPromptError {
    return FluxKlein4BPromptError::incompatibleTokenizer(message);
  };
  constexpr std::size_t rows = 512;
  if (spans.size() != rows || encoding.attentionMask.size() != rows || tokenCount < 1 ||
      static_cast<std::int64_t>(studentSpans.size()) != tokenCount || rowCount < tokenCount) {
    throw fail("Student/teacher grid dimensions differ");
  }
  const auto renderedLength = static_cast<std::int64_t>(rendered.size());
  std::vector<ByteRange> student;
  student.reserve(studentSpans.size());
  std::int64_t cursor = 0;
  for (const auto& entry : studentSpans) {
    if (!entry || entry->size() != 2) throw fail("Raw-verbatim student spans do not tile teacher render");
    const std::int64_t s = (*entry)[0], e = (*entry)[1];
    if (s != cursor || s >= e || e > renderedLength) {
      throw fail("Raw-verbatim student spans do not tile teacher render");
    }
    student.push_back(ByteRange{s, e});
    cursor = e;
  }
  if (cursor != renderedLength) throw fail("Student rendered bytes are incomplete");

  std::int64_t tokenRows = 0;
  for (std::int64_t m : encoding.attentionMask) tokenRows += m;

  std::vector<std::int64_t> map(rows);
  std::size_t k = 0;
  for (std::size_t j = 0; j < rows; ++j) {
    const auto& span = spans[j];
    if (!span) {
      const std::int64_t row = tokenCount + (static_cast<std::int64_t>(j) - tokenRows);
      if (encoding.attentionMask[j] != 0 || row < tokenCount || row >= rowCount) {
        throw fail("Teacher pad has no evaluated student pad query");
      }
      map[j] = row;
      continue;
    }
    const std::int64_t lastByte = span->upperBound - 1;
    while (k < student.size() && student[k].upperBound <= lastByte) ++k;
    if (k == student.size() || student[k].lowerBound > lastByte) throw fail("Teacher byte has no actual student token");
    map[j] = static_cast<std::int64_t>(k);
  }
  return map;
}

}  // namespace LumoraTokenizer
