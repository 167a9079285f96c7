#pragma once
// The FLUX Klein 4B teacher text conditioning: one prompt through the 36-layer, 2560-wide text
// encoder in full BF16, taps of layers 9, 18 and 27 side by side for each of the 512 prompt rows.
// The conditioner serves one prompt at a time and is failed for good after any failure inside a
// pass, so that a broken encoder state is never reused.
#include <cstdint>
#include <exception>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "LumoraCore/Error.h"
#include "LumoraInference/LumoraTextExecutionProfile.h"
#include "LumoraInference/LumoraTextRecords.h"
#include "LumoraMetal/Metal4DispatchCache.h"
#include "LumoraTokenizer/FluxKlein4BPromptGrid.h"

namespace LumoraWeights {
class LumoraWeightArchiveReader;
}
namespace LumoraTokenizer {
class FluxKlein4BPromptEncoder;
class TextBPETokenizer;
}  // namespace LumoraTokenizer
namespace LumoraMetal {
class Metal4Runtime;
class LumoraMetalWeightArchive;
}  // namespace LumoraMetal

namespace LumoraInference {

class LumoraTextEncoder;

class FluxKlein4BTextError : public LumoraCore::Error {
 public:
  enum class Kind { incompatibleArchive, invalidEncoding, busy };
  static FluxKlein4BTextError incompatibleArchive(const std::string& text);
  static FluxKlein4BTextError invalidEncoding(const std::string& text);
  static FluxKlein4BTextError busy();
  Kind kind() const { return kind_; }
  bool operator==(const FluxKlein4BTextError& other) const {
    return kind_ == other.kind_ && message() == other.message();
  }

 private:
  FluxKlein4BTextError(Kind kind, std::string sentence) : Error(std::move(sentence)), kind_(kind) {}
  Kind kind_;
};

using FluxKlein4BTensorContract = std::map<std::string, std::vector<std::int64_t>>;

namespace FluxKlein4BTextSchema {
// 36 layers, 2560 wide, 9728 intermediate, 32 / 8 heads of 128, vocabulary 151936, taps 9, 18, 27.
const LumoraTextExecutionProfile& profile();
// The 398 tensors of that profile and their shapes.
const FluxKlein4BTensorContract& tensorContract();
// The tensors of any profile of this architecture (the embedding, the final norm and eleven per layer).
FluxKlein4BTensorContract tensorContract(const LumoraTextExecutionProfile& profile);
// Throws incompatibleArchive: "Source revision differs", "Missing [...]; unexpected [...]" or
// "Wrong BF16 tensor contract: <name>".
void validate(const LumoraWeights::LumoraWeightArchiveReader& reader);
void validate(const LumoraWeights::LumoraWeightArchiveReader& reader, const FluxKlein4BTensorContract& contract,
              const std::string& sourceIdentifier);
}  // namespace FluxKlein4BTextSchema

struct FluxKlein4BTextConditioning {
  LumoraTextEncoding encoding;  // 512 rows of taps x hidden BF16 values, shared storage
  LumoraTokenizer::FluxKlein4BPromptEncoding prompt;
  LumoraTextPassMetrics metrics;  // commandBufferCount is always 1
  LumoraMetal::Metal4DispatchCacheRelease dispatchCacheRelease;
  // The device's allocated bytes around the release; absent because the device layer does not
  // report them.
  std::optional<std::int64_t> metalDeviceAllocatedBytesBeforeRelease;
  std::optional<std::int64_t> metalDeviceAllocatedBytesAfterRelease;
};

class FluxKlein4BTextConditioner {
 public:
  // The checkpoint pin's base model id "@" base revision "/text_encoder/bf16", or "" without a pin.
  static std::string sourceIdentifier();

  // Opens and validates the archive, loads the tokenizer, makes the runtime (3 allocators,
  // device barriers forced), the kernels and the encoder. The first failure is thrown.
  FluxKlein4BTextConditioner(const std::filesystem::path& textArchiveURL, const std::filesystem::path& tokenizerURL);
  // The same over another encoder shape of this architecture and identity (small models in tests).
  FluxKlein4BTextConditioner(const std::filesystem::path& textArchiveURL, const std::filesystem::path& tokenizerURL,
                             const LumoraTextExecutionProfile& profile, const std::string& sourceIdentifier);
  ~FluxKlein4BTextConditioner();

  // One prompt: busy while another runs; a stored failure is rethrown; a failure of the pass or
  // of its checks is stored and thrown.
  FluxKlein4BTextConditioning condition(const std::string& prompt);

  LumoraTextEncoder& encoder() { return *text_; }

  // Test hook: runs on the pass's encoding before its checks (to plant a value).
  void setEncodingHookForTesting(std::function<void(const LumoraTextEncoding&)> hook);

 private:
  void build(const std::filesystem::path& textArchiveURL, const std::filesystem::path& tokenizerURL,
             const LumoraTextExecutionProfile& profile,
             const FluxKlein4BTensorContract& contract, const std::string& sourceIdentifier);

  std::unique_ptr<LumoraTokenizer::FluxKlein4BPromptEncoder> promptEncoder_;
  std::shared_ptr<LumoraMetal::Metal4Runtime> runtime_;
  std::shared_ptr<LumoraTextEncoder> text_;
  std::shared_ptr<LumoraMetal::LumoraMetalWeightArchive> weightArchive_;
  std::optional<LumoraTextExecutionProfile> profile_;
  std::mutex lock_;
  bool inFlight_ = false;
  std::exception_ptr failure_;
  std::function<void(const LumoraTextEncoding&)> encodingHook_;
};

}  // namespace LumoraInference
