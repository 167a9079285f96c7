#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include "LumoraInference/LumoraSelectiveHeadPlan.h"
#include "LumoraInference/LumoraTextEncoder.h"
#include "LumoraInference/LumoraTextEncoderError.h"
#include "LumoraInference/LumoraTextPrecondition.h"
#include "LumoraMetal/Metal4KernelLibrary.h"
#include "LumoraMetal/Metal4Runtime.h"
#include "Platform/Metal/Buffer.h"

namespace LumoraInference {

using LumoraMetal::Metal4DispatchOperation;
using LumoraMetal::Metal4ResourceBinding;

namespace {
const char* const kPlanKey = "glintra.selective-head.plan";
}

std::int64_t LumoraSelectiveHeadPlan::selectToken(const std::vector<std::int64_t>& recentTokenIDs,
                                                  float repetitionPenalty) const {
  const std::set<std::int64_t> recent(recentTokenIDs.begin(), recentTokenIDs.end());
  const auto* words = static_cast<const std::uint32_t*>(exactResults->contents());
  float best = -std::numeric_limits<float>::infinity();
  std::int64_t token = 0;
  for (int i = 0; i < 16; ++i) {
    float value;
    std::memcpy(&value, &words[2 * i], 4);
    const std::int64_t id = words[2 * i + 1];
    if (repetitionPenalty > 1.0f && recent.count(id)) value = value < 0 ? value * repetitionPenalty : value / repetitionPenalty;
    if (value > best || (value == best && id < token)) {
      best = value;
      token = id;
    }
  }
  return token;
}

std::shared_ptr<LumoraSelectiveHeadPlan> LumoraTextEncoder::selectiveHeadPlan(const LumoraMetal::LumoraMetalWeight& weight,
                                                                              std::int64_t rows, std::int64_t columns) {
  {
    std::lock_guard guard(decodeScratchLock_);
    if (auto found = selectiveHeadPlans_.find(kPlanKey); found != selectiveHeadPlans_.end()) return found->second;
  }
  const auto& entry = weight.entry;
  if (entry.storageEncoding != LumoraWeights::LumoraWeightStorageEncoding::raw ||
      entry.sourceDType != SafeTensorsKit::SafeTensorDType::bf16 || rows < 1 || columns < 1 || columns % 64 != 0 ||
      entry.payloadLength < static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(columns) * 2) {
    throw LumoraTextEncoderError::incompatibleWeight(entry.name);
  }
  auto plan = std::make_shared<LumoraSelectiveHeadPlan>();
  const std::int64_t groups = rows * (columns / 64);
  plan->codes = allocate(rows * columns / 2, "glintra.selective-head.q4");
  plan->scales = allocate(groups * 2, "glintra.selective-head.scales");
  plan->biases = allocate(groups * 2, "glintra.selective-head.biases");
  plan->approximateLogits = allocate(rows * 4, "glintra.selective-head.approximate");
  plan->partials = allocate(32768, "glintra.selective-head.partials");
  plan->candidateIDs = allocate(64, "glintra.selective-head.ids");
  plan->exactResults = allocate(128, "glintra.selective-head.exact");
  const LumoraSelectiveHeadParameters record{recordField(rows, "head rows fit in 32 bits"),
                                             recordField(columns, "head columns fit in 32 bits"),
                                             recordField(columns / 64, "head groups fit in 32 bits"), 0};
  {
    std::unique_lock held(decodeScratchLock_);
    plan->parameters = parametersBuffer("glintra.selective-head.parameters", record, held);
  }
  std::vector<Metal4DispatchOperation> quantize;
  quantize.emplace_back(pipeline("lumora_selective_head_quantize_q4_g64", 32, 1),
                        std::vector<Metal4ResourceBinding>{
                            Metal4ResourceBinding::buffer(weight.buffer, 0), Metal4ResourceBinding::buffer(plan->codes, 0),
                            Metal4ResourceBinding::buffer(plan->scales, 0), Metal4ResourceBinding::buffer(plan->biases, 0),
                            Metal4ResourceBinding::buffer(plan->parameters, 0)},
                        mtl::Size{groups, 1, 1}, mtl::Size{32, 1, 1}, 0, false, false);
  runtime_->commit(std::move(quantize), std::string("glintra.selective-head.quantize"));
  std::lock_guard guard(decodeScratchLock_);
  auto [stored, inserted] = selectiveHeadPlans_.emplace(kPlanKey, plan);
  return stored->second;
}

std::vector<Metal4DispatchOperation> LumoraTextEncoder::selectiveHeadOperations(
    const std::shared_ptr<mtl::Buffer>& hidden, std::int64_t offset, const LumoraMetal::LumoraMetalWeight& weight,
    const LumoraSelectiveHeadPlan& plan) {
  auto at = [](const std::shared_ptr<mtl::Buffer>& buffer, std::int64_t byteOffset = 0) {
    return Metal4ResourceBinding::buffer(buffer, byteOffset);
  };
  const std::int64_t vocabulary = profile_.vocabularySize;
  std::vector<Metal4DispatchOperation> operations;
  operations.emplace_back(pipeline("lumora_selective_head_q4_g64", 256, 1),
                          std::vector<Metal4ResourceBinding>{at(hidden, offset), at(plan.codes), at(plan.scales),
                                                             at(plan.biases), at(plan.approximateLogits),
                                                             at(plan.parameters)},
                          mtl::Size{(vocabulary + 7) / 8, 1, 1}, mtl::Size{256, 1, 1}, 0, true, true);
  operations.emplace_back(pipeline("lumora_selective_head_top16_stage1", 32, 1),
                          std::vector<Metal4ResourceBinding>{at(plan.approximateLogits), at(plan.partials),
                                                             at(plan.parameters)},
                          mtl::Size{256, 1, 1}, mtl::Size{32, 1, 1}, 0, true, true);
  operations.emplace_back(pipeline("lumora_selective_head_top16_stage2", 256, 1),
                          std::vector<Metal4ResourceBinding>{at(plan.partials), at(plan.candidateIDs)},
                          mtl::Size{1, 1, 1}, mtl::Size{256, 1, 1}, 0, true, true);
  operations.emplace_back(pipeline("lumora_selective_head_exact_bf16", 256, 1),
                          std::vector<Metal4ResourceBinding>{at(hidden, offset), at(weight.buffer), at(plan.candidateIDs),
                                                             at(plan.exactResults), at(plan.parameters)},
                          mtl::Size{2, 1, 1}, mtl::Size{256, 1, 1}, 0, true, true);
  return operations;
}

}  // namespace LumoraInference
