#include "LumoraMetal/Metal4Runtime.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <unordered_set>

#include "LumoraMetal/Metal4KernelLibrary.h"
#include "LumoraMetal/Metal4OpTelemetry.h"
#include "LumoraMetal/Metal4OpTimeline.h"
#include "LumoraMetal/Metal4RuntimeError.h"
#include "LumoraMetal/Metal4TensorCreation.h"
#include "Platform/Metal/ArgumentTable.h"
#include "Platform/Metal/Buffer.h"
#include "Platform/Metal/CommandAllocator.h"
#include "Platform/Metal/CommandBuffer.h"
#include "Platform/Metal/CommandQueue.h"
#include "Platform/Metal/ComputeCommandEncoder.h"
#include "Platform/Metal/ComputePipelineState.h"
#include "Platform/Metal/Device.h"
#include "Platform/Metal/Error.h"
#include "Platform/Metal/ResidencySet.h"
#include "Platform/Metal/Tensor.h"

namespace LumoraMetal {

namespace {

using Clock = std::chrono::steady_clock;

const std::string* lookup(const Metal4Runtime::Environment& environment, const char* key) {
  auto it = environment.find(key);
  return it == environment.end() ? nullptr : &it->second;
}

std::string suffixed(const std::optional<std::string>& label, const std::string& suffix) {
  return label ? *label + suffix : std::string();
}

// What the completion handler hands to the waiting caller.
struct CommitWait {
  std::vector<std::shared_ptr<Metal4CommandBuffer>> buffers;
  double submissionTime = 0;
  std::promise<Metal4CommitCompletion> completion;
};

}  // namespace

struct Metal4CommitHandle::State {
  std::optional<Metal4CommitReport> ready;  // a commit appended to a batch
  std::future<Metal4CommitCompletion> submitted;
  Clock::time_point instant;
  std::function<Metal4CommitReport(Metal4CommitReport)> finish;
  bool waited = false;
};

Metal4Runtime::Metal4Runtime(std::shared_ptr<mtl::Device> device, int64_t allocatorCount, bool forceDeviceBarriers,
                             std::optional<Environment> environment)
    : runtimeID_(Platform::UUID::random()) {
  if (!device) throw Metal4RuntimeError::noSystemDevice();
  device_ = std::move(device);
  try {
    queue_ = device_->makeCommandQueue();
  } catch (const mtl::Error&) {
    queue_.reset();
  }
  if (!queue_) {
    throw Metal4RuntimeError::resourceCreationFailed(Metal4ResourceKind::commandQueue, std::nullopt, std::nullopt,
                                                     "makeMTL4CommandQueue() returned nil");
  }
  if (allocatorCount < 1) throw Metal4RuntimeError::invalidAllocatorCount(allocatorCount);
  std::vector<std::shared_ptr<mtl::CommandAllocator>> allocators;
  for (int64_t i = 0; i < allocatorCount; ++i) {
    auto allocator = device_->makeCommandAllocator();
    if (!allocator) {
      throw Metal4RuntimeError::resourceCreationFailed(Metal4ResourceKind::commandAllocator, std::nullopt, std::nullopt,
                                                       "makeCommandAllocator() returned nil");
    }
    allocators.push_back(std::move(allocator));
  }
  ring_ = std::make_shared<Metal4AllocatorRing>(std::move(allocators));

  const Environment& switches = environment ? *environment : Metal4KernelLibrary::processEnvironment();
  const std::string* barriers = lookup(switches, "LUMORA_EXECUTION_BARRIERS");
  forceDeviceBarriers_ = forceDeviceBarriers || (barriers && *barriers == "0");
  globalExecutionOnlyBarriers_ = barriers && *barriers == "1";
  const std::string* churn = lookup(switches, "LUMORA_DEBUG_RESOURCE_CHURN");
  debugResourceChurn_ = churn && *churn == "1";
  opTimestampsEnabled_ = environment ? Metal4OpTimeline::isEnabled(*environment) : Metal4OpTimeline::isEnabled();
}

Metal4Runtime::~Metal4Runtime() = default;

std::shared_ptr<Metal4KernelLibrary> Metal4Runtime::telemetryLibrary() const {
  std::lock_guard lock(telemetryLibraryLock_);
  return telemetryLibrary_.lock();
}

void Metal4Runtime::setTelemetryLibrary(std::weak_ptr<Metal4KernelLibrary> library) {
  std::lock_guard lock(telemetryLibraryLock_);
  telemetryLibrary_ = std::move(library);
}

std::shared_ptr<Metal4CommandBuffer> Metal4Runtime::makeCommandBuffer(std::optional<std::string> label) {
  std::optional<Metal4AllocatorRing::Lease> lease = ring_->acquire();
  if (!lease) throw Metal4RuntimeError::allocatorRingExhausted(ring_->capacity());
  lease->allocator->reset();
  std::shared_ptr<mtl::CommandBuffer> metalBuffer;
  try {
    metalBuffer = device_->makeCommandBuffer();
    if (label) metalBuffer->setLabel(*label);
    metalBuffer->beginCommandBuffer(lease->allocator);
  } catch (const mtl::Error&) {
    metalBuffer.reset();
  }
  if (!metalBuffer) {
    ring_->release(*lease);
    throw Metal4RuntimeError::resourceCreationFailed(Metal4ResourceKind::commandBuffer, std::nullopt, std::nullopt,
                                                     "makeCommandBuffer() returned nil");
  }
  std::shared_ptr<Metal4AllocatorRing> ring = ring_;
  return std::make_shared<Metal4CommandBuffer>(
      runtimeID_, std::move(*lease), [ring](const Metal4AllocatorRing::Lease& held) { ring->release(held); },
      std::move(metalBuffer));
}

Metal4CommitReport Metal4Runtime::commit(const std::vector<std::shared_ptr<Metal4CommandBuffer>>& commandBuffers) {
  Submitted submitted = submit(commandBuffers);
  Metal4CommitCompletion completion = submitted.completion.get();
  double resumedTime = mtl::hostMediaTime();
  return completion.finish(resumedTime, Clock::now() - submitted.instant);
}

Metal4Runtime::Submitted Metal4Runtime::submit(const std::vector<std::shared_ptr<Metal4CommandBuffer>>& commandBuffers) {
  if (commandBuffers.empty()) throw Metal4RuntimeError::emptyCommit();
  std::unordered_set<const Metal4CommandBuffer*> seen;
  for (const auto& buffer : commandBuffers) {
    if (!seen.insert(buffer.get()).second) throw Metal4RuntimeError::duplicateCommandBuffer();
  }
  size_t marked = 0;
  try {
    for (; marked < commandBuffers.size(); ++marked) {
      const auto& buffer = commandBuffers[marked];
      if (buffer->runtimeID() != runtimeID_) throw Metal4RuntimeError::foreignCommandBuffer();
      buffer->markSubmitted();
    }
  } catch (...) {
    for (size_t i = 0; i < marked; ++i) commandBuffers[i]->revertSubmission();
    throw;
  }

  auto wait = std::make_shared<CommitWait>();
  wait->buffers = commandBuffers;
  std::future<Metal4CommitCompletion> completed = wait->completion.get_future();
  std::vector<std::shared_ptr<mtl::CommandBuffer>> metalBuffers;
  metalBuffers.reserve(commandBuffers.size());
  for (const auto& buffer : commandBuffers) metalBuffers.push_back(buffer->metalBuffer());
  auto count = static_cast<int64_t>(commandBuffers.size());
  mtl::CommitOptions options;
  // Runs on the queue's completion thread: takes one command buffer lock, then the ring lock,
  // one at a time, and wakes the caller without blocking.
  options.feedbackHandler = [wait, count](const mtl::CommitFeedback& feedback) {
    double callbackTime = mtl::hostMediaTime();
    for (const auto& buffer : wait->buffers) buffer->complete();
    if (feedback.error) {
      const mtl::Error& error = *feedback.error;
      wait->completion.set_exception(
          std::make_exception_ptr(Metal4RuntimeError::commitFailed(error.domain(), error.code(), error.description())));
      return;
    }
    Metal4CommitCompletion completion;
    completion.report.commandBufferCount = count;
    completion.report.gpuStartTime = feedback.gpuStartTime;
    completion.report.gpuEndTime = feedback.gpuEndTime;
    completion.submissionTime = wait->submissionTime;
    completion.callbackTime = callbackTime;
    completion.resumeTime = mtl::hostMediaTime();
    wait->completion.set_value(completion);
  };

  Clock::time_point submissionInstant = Clock::now();
  wait->submissionTime = mtl::hostMediaTime();
  try {
    queue_->commit(metalBuffers, std::move(options));
  } catch (const mtl::Error& error) {
    // The queue refused the work and nothing of it runs: the buffers are ended again, so their
    // owners can abandon (or drop) them and the allocators come back.
    for (const auto& buffer : commandBuffers) buffer->revertSubmission();
    throw Metal4RuntimeError::commitFailed(error.domain(), error.code(), error.description());
  }
  return Submitted{std::move(completed), submissionInstant};
}

Metal4CommitReport Metal4Runtime::commit(std::vector<Metal4DispatchOperation> operations,
                                         std::optional<std::string> label) {
  if (operations.empty()) throw Metal4RuntimeError::emptyCommit();
  {
    std::lock_guard lock(dispatchBatchState_.lock);
    if (dispatchBatchState_.active) {
      auto& batch = dispatchBatchState_.operations;
      batch.insert(batch.end(), std::make_move_iterator(operations.begin()), std::make_move_iterator(operations.end()));
      return Metal4CommitReport::empty();
    }
  }
  return commitOperations(std::move(operations), label).wait();
}

Metal4CommitHandle Metal4Runtime::commitAsync(std::vector<Metal4DispatchOperation> operations,
                                              std::optional<std::string> label) {
  if (operations.empty()) throw Metal4RuntimeError::emptyCommit();
  {
    std::lock_guard lock(dispatchBatchState_.lock);
    if (dispatchBatchState_.active) {
      auto& batch = dispatchBatchState_.operations;
      batch.insert(batch.end(), std::make_move_iterator(operations.begin()), std::make_move_iterator(operations.end()));
      auto state = std::make_shared<Metal4CommitHandle::State>();
      state->ready = Metal4CommitReport::empty();
      return Metal4CommitHandle(std::move(state));
    }
  }
  return commitOperations(std::move(operations), label);
}

std::shared_ptr<mtl::ResidencySet> Metal4Runtime::makeResidencySet(uint64_t capacity,
                                                                   const std::optional<std::string>& label) {
  try {
    return device_->makeResidencySet({suffixed(label, ".residency"), capacity});
  } catch (const mtl::Error& error) {
    throw Metal4RuntimeError::resourceCreationFailed(Metal4ResourceKind::residencySet, error.domain(), error.code(),
                                                     error.description());
  }
}

std::shared_ptr<mtl::ArgumentTable> Metal4Runtime::makeArgumentTable(uint32_t bindingCount,
                                                                     const std::optional<std::string>& label,
                                                                     size_t index) {
  try {
    return device_->makeArgumentTable({bindingCount, true, suffixed(label, ".arguments." + std::to_string(index))});
  } catch (const mtl::Error& error) {
    throw Metal4RuntimeError::resourceCreationFailed(Metal4ResourceKind::argumentTable, error.domain(), error.code(),
                                                     error.description());
  }
}

std::unique_ptr<Metal4OpTimeline> Metal4Runtime::makeTimeline(const std::vector<Metal4DispatchOperation>& operations,
                                                              const std::optional<std::string>& label) {
  // Copied out under its own lock; the library's lock is taken only after this one is released.
  std::shared_ptr<Metal4KernelLibrary> library = telemetryLibrary();
  std::vector<std::string> functions;
  std::vector<std::string> grids;
  functions.reserve(operations.size());
  grids.reserve(operations.size());
  for (size_t i = 0; i < operations.size(); ++i) {
    if (const auto& primitive = operations[i].performancePrimitive) {
      // A primitive names itself and its shapes.
      functions.push_back(primitive->name());
      std::string detail = primitive->detail();
      grids.push_back(detail.empty() ? Metal4OpTimeline::gridText(operations[i].threadgroups) : detail);
      continue;
    }
    std::optional<std::string> name = library ? library->functionName(operations[i].pipeline.get()) : std::nullopt;
    if (!name) throw Metal4OpTimelineError::missingFunction(static_cast<int64_t>(i), label);
    functions.push_back(std::move(*name));
    grids.push_back(Metal4OpTimeline::gridText(operations[i].threadgroups));
  }
  return std::make_unique<Metal4OpTimeline>(*device_, std::move(functions), std::move(grids));
}

void Metal4Runtime::encodeDispatches(mtl::ComputeCommandEncoder& encoder, const Metal4OpTimeline* timeline,
                                     const std::vector<Metal4DispatchOperation>& operations,
                                     const std::vector<std::shared_ptr<mtl::ArgumentTable>>& tables) const {
  Metal4BarrierPolicy policy{forceDeviceBarriers_, globalExecutionOnlyBarriers_};
  if (timeline) timeline->writeTimestamp(encoder, 0);
  for (size_t i = 0; i < operations.size(); ++i) {
    encodeDispatchOperation(encoder, operations[i], i, tables[i], policy);
    if (timeline) timeline->writeTimestamp(encoder, static_cast<int64_t>(i) + 1);
  }
}

Metal4CommitHandle Metal4Runtime::commitOperations(std::vector<Metal4DispatchOperation> operations,
                                                   const std::optional<std::string>& label) {
  // Validation span.
  Clock::time_point validateStart = Clock::now();
  validateDispatchGrids(operations);
  Clock::time_point validateEnd = Clock::now();

  // Residency span: distinct resources by identity (first occurrence kept), keys, the lookup,
  // and a residency set when none is cached.
  Clock::time_point residencyStart = Clock::now();
  std::vector<std::shared_ptr<mtl::Buffer>> buffers;
  std::vector<std::shared_ptr<mtl::Tensor>> tensors;
  {
    std::unordered_set<uint64_t> seenBuffers;
    std::unordered_set<uint64_t> seenTensors;
    for (const auto& operation : operations) {
      for (const auto& binding : operation.bindings) {
        if (const auto* buffer = binding.asBuffer()) {
          if (seenBuffers.insert(buffer->buffer->serial()).second) buffers.push_back(buffer->buffer);
        } else if (const auto& tensor = binding.asTensor()->tensor; seenTensors.insert(tensor->serial()).second) {
          tensors.push_back(tensor);
        }
      }
    }
  }
  Metal4DispatchCache::ResidencyKey residencyKey = Metal4DispatchCache::residencyKey(buffers, tensors);
  if (debugResourceChurn_) dispatchCache_.reportResourceChurn(buffers, tensors);
  std::vector<Metal4DispatchCache::TableKey> tableKeys;
  tableKeys.reserve(operations.size());
  for (const auto& operation : operations) tableKeys.push_back(Metal4DispatchCache::tableKey(operation));
  Metal4DispatchCache::Lookup cached = dispatchCache_.lookup(tableKeys, residencyKey);
  const bool residencyCacheHit = cached.residency != nullptr;
  std::shared_ptr<mtl::ResidencySet> residency = cached.residency;
  if (!residency) {
    residency = makeResidencySet(buffers.size() + tensors.size(), label);
    for (const auto& buffer : buffers) residency->addAllocation(buffer);
    for (const auto& tensor : tensors) residency->addAllocation(tensor);
    residency->commit();
  }
  Clock::time_point residencyEnd = Clock::now();

  // Argument-table span.
  Clock::time_point tablesStart = Clock::now();
  std::vector<std::shared_ptr<mtl::ArgumentTable>> tables;
  tables.reserve(operations.size());
  int64_t tableHits = 0;
  for (size_t i = 0; i < operations.size(); ++i) {
    if (cached.tables[i]) {
      tables.push_back(cached.tables[i]);
      ++tableHits;
      continue;
    }
    auto table = makeArgumentTable(static_cast<uint32_t>(operations[i].bindings.size()), label, i);
    fillArgumentTable(*table, operations[i]);
    tables.push_back(std::move(table));
  }
  Clock::time_point tablesEnd = Clock::now();

  // Encoding span. Should anything below fail, dropping the command buffer abandons it and
  // returns its allocator.
  Clock::time_point encodeStart = Clock::now();
  std::shared_ptr<Metal4CommandBuffer> commandBuffer = makeCommandBuffer(label);
  commandBuffer->useResidencySet(residency);
  std::unique_ptr<Metal4OpTimeline> timeline;
  if (opTimestampsEnabled_) timeline = makeTimeline(operations, label);
  commandBuffer->encode(
      [&](mtl::ComputeCommandEncoder& encoder) { encodeDispatches(encoder, timeline.get(), operations, tables); });
  commandBuffer->end();
  Clock::time_point encodeEnd = Clock::now();

  Submitted submitted = submit(std::vector<std::shared_ptr<Metal4CommandBuffer>>{commandBuffer});
  commandBuffer.reset();

  auto state = std::make_shared<Metal4CommitHandle::State>();
  state->submitted = std::move(submitted.completion);
  state->instant = submitted.instant;
  // What remains once the GPU has finished: keep the graph, read the timeline, fill the report.
  state->finish = [this, operations = std::move(operations), tableKeys = std::move(tableKeys),
                   residencyKey = std::move(residencyKey), tables = std::move(tables), residency, buffers = std::move(buffers),
                   tensors = std::move(tensors), timeline = std::shared_ptr<Metal4OpTimeline>(std::move(timeline)), label,
                   residencyCacheHit, tableHits, validateStart, validateEnd, residencyStart, residencyEnd, tablesStart,
                   tablesEnd, encodeStart, encodeEnd](Metal4CommitReport submittedReport) mutable {
    Metal4DispatchCache::Joined joined;
    joined.key = Metal4DispatchCache::GraphKey{std::move(tableKeys), std::move(residencyKey)};
    joined.tables = tables;
    joined.residency = residency;
    joined.residencyObjects.reserve(buffers.size() + tensors.size());
    for (const auto& buffer : buffers) joined.residencyObjects.push_back(buffer);
    for (const auto& tensor : tensors) joined.residencyObjects.push_back(tensor);
    joined.hit = residencyCacheHit && tableHits == static_cast<int64_t>(operations.size());
    joined.operations = operations;
    dispatchCache_.keep(joined);

    if (timeline) {
      double interval = submittedReport.gpuEndTime - submittedReport.gpuStartTime;
      std::vector<Metal4OpTimeline::Sample> samples = timeline->samples(interval);
      Metal4OpTelemetry::record(samples, label, std::max(interval, 0.0));
    }
    if (!submittedReport.timings) {
      throw Metal4RuntimeError::invalidCommandBufferState("completed commit timings", "missing feedback timings");
    }

    Metal4CommitReport report = submittedReport;
    report.operationCount = static_cast<int64_t>(operations.size());
    report.argumentTableCount = static_cast<int64_t>(tables.size());
    report.uniqueBufferCount = static_cast<int64_t>(buffers.size() + tensors.size());
    report.argumentTableCacheHits = tableHits;
    report.residencyCacheHit = residencyCacheHit;
    report.timings->validateMicroseconds = microseconds(validateEnd - validateStart);
    report.timings->residencyMicroseconds = microseconds(residencyEnd - residencyStart);
    report.timings->argumentTablesMicroseconds = microseconds(tablesEnd - tablesStart);
    report.timings->encoderRecordMicroseconds = microseconds(encodeEnd - encodeStart);
    return report;
  };
  return Metal4CommitHandle(std::move(state));
}

Metal4CommitReport Metal4CommitHandle::wait() {
  if (!state_ || state_->waited) {
    throw Metal4RuntimeError::invalidCommandBufferState(state_ ? "waited" : "empty", "a commit in flight");
  }
  state_->waited = true;
  if (state_->ready) return *state_->ready;
  Metal4CommitCompletion completion = state_->submitted.get();
  double resumedTime = mtl::hostMediaTime();
  Metal4CommitReport report = completion.finish(resumedTime, Clock::now() - state_->instant);
  auto finish = std::move(state_->finish);
  return finish(report);
}

bool Metal4CommitHandle::isCompleted() const {
  if (!state_) return false;
  if (state_->ready || state_->waited) return true;
  return state_->submitted.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

void Metal4Runtime::beginDispatchBatch(std::optional<std::string> label) {
  std::lock_guard lock(dispatchBatchState_.lock);
  if (dispatchBatchState_.active) throw Metal4RuntimeError::dispatchBatchAlreadyActive();
  dispatchBatchState_.active = true;
  dispatchBatchState_.label = std::move(label);
  dispatchBatchState_.operations.clear();
}

Metal4CommitReport Metal4Runtime::commitDispatchBatch() {
  std::vector<Metal4DispatchOperation> operations;
  std::optional<std::string> label;
  {
    std::lock_guard lock(dispatchBatchState_.lock);
    if (!dispatchBatchState_.active) throw Metal4RuntimeError::noActiveDispatchBatch();
    operations.swap(dispatchBatchState_.operations);
    label = std::move(dispatchBatchState_.label);
    dispatchBatchState_.active = false;
    dispatchBatchState_.label.reset();
  }
  if (operations.empty()) throw Metal4RuntimeError::emptyCommit();
  // Straight to the commit: a batch begun meanwhile by another thread must not swallow these.
  return commitOperations(std::move(operations), label).wait();
}

void Metal4Runtime::cancelDispatchBatch() {
  std::lock_guard lock(dispatchBatchState_.lock);
  dispatchBatchState_.active = false;
  dispatchBatchState_.label.reset();
  dispatchBatchState_.operations.clear();
}

Metal4CommitReport Metal4Runtime::dispatch(std::shared_ptr<mtl::ComputePipelineState> pipeline,
                                           const std::vector<Metal4BufferBinding>& buffers, mtl::Size threadgroups,
                                           mtl::Size threadsPerThreadgroup, std::optional<std::string> label) {
  std::vector<Metal4ResourceBinding> bindings;
  bindings.reserve(buffers.size());
  for (const auto& binding : buffers) bindings.push_back(Metal4ResourceBinding::buffer(binding.buffer, binding.offset));
  std::vector<Metal4DispatchOperation> operations;
  operations.emplace_back(std::move(pipeline), std::move(bindings), threadgroups, threadsPerThreadgroup, 0, true, false);
  return commit(std::move(operations), std::move(label));
}

Metal4DispatchCacheMark Metal4Runtime::dispatchCacheMark() const { return dispatchCache_.mark(); }

Metal4DispatchCacheRelease Metal4Runtime::releaseDispatchCache(Metal4DispatchCacheMark since) {
  return dispatchCache_.release(since.creation);
}

std::shared_ptr<mtl::Tensor> Metal4Runtime::makeTensor(const std::vector<int64_t>& dimensions,
                                                       mtl::TensorDataType dataType,
                                                       const std::optional<std::vector<int64_t>>& scaleBlockFactors) {
  return Metal4TensorCreation::makeTensor(*device_, dimensions, dataType, scaleBlockFactors);
}

std::shared_ptr<mtl::Tensor> Metal4Runtime::makeTensor(const std::vector<int64_t>& dimensions,
                                                       const std::vector<int64_t>& strides, mtl::TensorDataType dataType,
                                                       std::shared_ptr<mtl::Buffer> buffer, int64_t offset,
                                                       const std::optional<std::vector<int64_t>>& scaleBlockFactors,
                                                       std::shared_ptr<mtl::Buffer> scaleBuffer, int64_t scaleOffset) {
  return Metal4TensorCreation::makeTensor(*device_, dimensions, strides, dataType, std::move(buffer), offset,
                                          scaleBlockFactors, std::move(scaleBuffer), scaleOffset);
}

}  // namespace LumoraMetal
