// Writes the starting corpus of every fuzz target from the test fixtures:
//   lumora_fuzz_seeds <corpus folder> <source tree>
// Files in the real formats come from the fixture builders the tests use; JSON documents are the
// raw-string literals of the test sources that parse as JSON (for the value layer, the index and
// the tokenizer), plus the shipped resources.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "LumoraCore/Error.h"
#include "Platform/Graphics/ImageCodec.h"
#include "Platform/Json/Json.h"
#include "SafeTensorsKit/SafeTensorDType.h"
#include "Support/Fixtures/SafeTensorsBuilder.h"
#include "Support/Fixtures/WeightArchiveFixture.h"

namespace fs = std::filesystem;

namespace {

void write(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

void write(const fs::path& file, const std::vector<std::uint8_t>& bytes) { write(file, std::string(bytes.begin(), bytes.end())); }

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Raw-string literals R"(...)" of the sources below `folder` that are JSON documents.
std::vector<std::string> jsonLiterals(const fs::path& folder) {
  std::vector<std::string> out;
  if (!fs::is_directory(folder)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().extension() != ".cpp") continue;
    const std::string text = read(entry.path());
    for (std::size_t at = text.find("R\"("); at != std::string::npos; at = text.find("R\"(", at + 3)) {
      const std::size_t end = text.find(")\"", at + 3);
      if (end == std::string::npos) break;
      std::string literal = text.substr(at + 3, end - at - 3);
      try {
        Platform::Json::parse(literal);
        out.push_back(std::move(literal));
      } catch (const LumoraCore::Error&) {
      }
    }
  }
  return out;
}

Platform::Graphics::ImageRef gradient(std::int64_t w, std::int64_t h) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(w * h * 4), 255);
  for (std::int64_t i = 0; i < w * h; ++i) {
    bytes[static_cast<std::size_t>(i * 4)] = static_cast<std::uint8_t>(i * 7);
    bytes[static_cast<std::size_t>(i * 4 + 1)] = static_cast<std::uint8_t>(i * 3);
    bytes[static_cast<std::size_t>(i * 4 + 3)] = static_cast<std::uint8_t>(i * 11);
  }
  return Platform::Graphics::Image::rgba8(w, h, std::move(bytes), Platform::Graphics::AlphaInfo::last);
}

// A JPEG with an EXIF block turning it by `orientation`.
std::vector<std::uint8_t> jpegWithOrientation(std::uint16_t orientation) {
  auto jpeg = Platform::Graphics::encodeJPEG(*gradient(12, 8));
  std::vector<std::uint8_t> app1 = {0xFF, 0xE1, 0, 36, 'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1,
                                    0x01, 0x12, 0, 3, 0, 0, 0, 1, static_cast<std::uint8_t>(orientation >> 8),
                                    static_cast<std::uint8_t>(orientation), 0, 0, 0, 0, 0, 0};
  jpeg.insert(jpeg.begin() + 2, app1.begin(), app1.end());
  return jpeg;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <corpus folder> <source tree>\n", argv[0]);
    return 2;
  }
  const fs::path corpus = argv[1];
  const fs::path source = argv[2];
  using SafeTensorsKit::SafeTensorDType;

  // safetensors files: the builder the tests use, one and several tensors, with metadata.
  const std::string u8 = R"({"dtype":"U8","shape":[2,2],"data_offsets":[0,4]})";
  write(corpus / "safetensors_file" / "one", TestFixtures::safeTensorsBytes("{\"w\":" + u8 + "}", {1, 2, 3, 4}));
  write(corpus / "safetensors_file" / "metadata",
        TestFixtures::safeTensorsBytes(R"({"__metadata__":{"format":"pt"},"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},)"
                                       R"("b":{"dtype":"BF16","shape":[2],"data_offsets":[4,8]}})",
                                       {0, 0, 128, 63, 1, 2, 3, 4}));

  // weight archives: the writer the tests use.
  const fs::path archive = corpus / "weight_archive" / "two-tensors";
  fs::create_directories(archive.parent_path());
  TestFixtures::writeArchive(archive, {TestFixtures::seededRawInput("a.weight", SafeTensorDType::f32, {3, 5}, 1),
                                       TestFixtures::seededRawInput("b.bias", SafeTensorDType::bf16, {7}, 2)},
                             "fixture-rev");

  // JSON documents from the tests.
  int n = 0;
  for (const auto& literal : jsonLiterals(source / "Tests" / "LumoraDomain")) {
    write(corpus / "value_documents" / ("test-" + std::to_string(n++)), literal);
  }
  for (const auto& entry : fs::recursive_directory_iterator(source / "Resources")) {
    if (entry.path().extension() == ".json") write(corpus / "value_documents" / entry.path().filename(), read(entry.path()));
  }
  n = 0;
  for (const auto& literal : jsonLiterals(source / "Tests" / "SafeTensorsKit")) {
    write(corpus / "safetensors_index" / ("test-" + std::to_string(n++)), literal);
  }
  n = 0;
  for (const auto& literal : jsonLiterals(source / "Tests" / "LumoraTokenizer")) {
    if (literal.find("\"model\"") == std::string::npos) continue;
    write(corpus / "tokenizer" / ("test-" + std::to_string(n++)), literal + std::string(1, '\0') + "a <s> b");
  }
  write(corpus / "tokenizer" / "bytes-and-added",
        std::string(R"({"model":{"vocab":{"a":0,"b":1,"ab":2,"Ġ":3},"merges":["a b"]},)"
                    R"("added_tokens":[{"id":4,"content":"<s>","special":true}]})") +
            std::string(1, '\0') + "ab <s> ba");

  // pictures: every decoder path the importer takes.
  namespace G = Platform::Graphics;
  write(corpus / "picture_import" / "rgba.png", G::encodePNG(*gradient(9, 7)));
  write(corpus / "picture_import" / "rgb.jpeg", G::encodeJPEG(*gradient(17, 9)));
  write(corpus / "picture_import" / "turned.jpeg", jpegWithOrientation(6));
  auto deep = G::Image::make(3, 2, 16, G::ColorModel::gray, G::AlphaInfo::last, 12, std::vector<std::uint8_t>(24, 0x7F));
  write(corpus / "picture_import" / "gray16.png", G::encodePNG(*deep));

  // pipeline archive: "LUMCLAR1", one entry of a 32-byte key and a 5-byte binary.
  std::string pipeline = "LUMCLAR1";
  pipeline += std::string("\x01\0\0\0", 4);
  pipeline += std::string(32, '\x42');
  pipeline += std::string("\x05\0\0\0\0\0\0\0", 8);
  pipeline += "ELF\x7f!";
  write(corpus / "pipeline_archive" / "one-entry", pipeline);
  return 0;
}
