#include "LumoraInference/GlintraFeatureSession.h"

#include <algorithm>

#include "LumoraInference/GlintraFeatureChecks.h"
#include "LumoraInference/GlintraFeatureError.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/Json/Json.h"
#include "Platform/Log/Log.h"

namespace LumoraInference {

namespace fs = std::filesystem;
using LumoraCore::CancellationError;

namespace {

const Platform::Log::Logger& logger() {
  static const Platform::Log::Logger log("com.lumora.inference", "feature-session");
  return log;
}

GlintraFeatureWireRequest cancelRequest(const std::string& id) {
  GlintraFeatureWireRequest request;
  request.id = id;
  request.op = "cancel";
  return request;
}

}  // namespace

// One cancellable use of the session. Its lock is always taken before a transport's send lock.
class GlintraFeatureOperation {
 public:
  // The cancellation handler: runs on the cancelling thread and never waits for the queue or
  // for room in the producer's input.
  void cancel() {
    std::lock_guard guard(lock_);
    if (finished_) return;
    cancelled_ = true;
    writeCancelLocked();
  }

  void send(const GlintraFeatureWireRequest& request, const std::shared_ptr<GlintraFeatureTransport>& transport) {
    {
      std::lock_guard guard(lock_);
      if (cancelled_) throw CancellationError();
      sending_ = true;
    }
    try {
      transport->send(request);
    } catch (...) {
      std::lock_guard guard(lock_);
      sending_ = false;
      throw;
    }
    std::lock_guard guard(lock_);
    sending_ = false;
    active_ = transport;
    activeID_ = request.id;
    // A cancellation that arrived while the request was being written is forwarded now.
    if (cancelled_) writeCancelLocked();
  }

  // Throws a recorded cancellation failure, then a cancellation.
  void checkpoint() {
    std::lock_guard guard(lock_);
    throwIfCancelledLocked();
  }

  // Set once the operation reaches the producer (or its folder): only then can a failure say
  // anything about the producer's state.
  void involveProducer() {
    std::lock_guard guard(lock_);
    producerInvolved_ = true;
  }
  bool producerInvolved() {
    std::lock_guard guard(lock_);
    return producerInvolved_;
  }

  bool wasCancelled() {
    std::lock_guard guard(lock_);
    return cancelled_;
  }

  void finish() {
    std::lock_guard guard(lock_);
    finished_ = true;
    active_.reset();
    throwIfCancelledLocked();
  }

  void abandon() {
    std::lock_guard guard(lock_);
    finished_ = true;
    active_.reset();
  }

 private:
  void throwIfCancelledLocked() {
    if (cancellationFailure_) throw GlintraFeatureError::lifecycle(*cancellationFailure_);
    if (cancelled_) throw CancellationError();
  }

  void writeCancelLocked() {
    if (!active_ || cancelWritten_) return;
    cancelWritten_ = true;
    try {
      active_->sendWithoutWaiting(cancelRequest(activeID_));
    } catch (const std::exception& error) {
      cancellationFailure_ = "Sending owned feature cancellation failed: " + textForm(error);
    }
  }

  std::mutex lock_;
  bool cancelled_ = false;
  bool finished_ = false;
  bool sending_ = false;
  bool cancelWritten_ = false;
  bool producerInvolved_ = false;
  std::shared_ptr<GlintraFeatureTransport> active_;
  std::string activeID_;
  std::optional<std::string> cancellationFailure_;
};

GlintraFeatureSession& GlintraFeatureSession::shared() {
  static GlintraFeatureSession* session = new GlintraFeatureSession();  // never released, like the process
  return *session;
}

GlintraFeatureSession::GlintraFeatureSession(Limits limits) : limits_(limits) {}

GlintraFeatureSession::~GlintraFeatureSession() {
  if (!owned_) return;
  try {
    owned_->transport->terminate();
  } catch (const std::exception& error) {
    logger().error("Stopping the feature producer failed: {}", error.what());
  }
}

template <class Body>
auto GlintraFeatureSession::perform(std::stop_token stop, Body&& body)
    -> decltype(body(std::declval<GlintraFeatureOperation&>())) {
  auto operation = std::make_shared<GlintraFeatureOperation>();
  std::stop_callback onStop(stop, [operation] { operation->cancel(); });
  {
    std::unique_lock guard(queueLock_);
    if (!queueFree_.wait(guard, stop, [&] { return !busy_; })) throw CancellationError();
    busy_ = true;
  }
  struct QueueRelease {
    GlintraFeatureSession* session;
    ~QueueRelease() {
      {
        std::lock_guard guard(session->queueLock_);
        session->busy_ = false;
      }
      session->queueFree_.notify_all();
    }
  } release{this};
  try {
    operation->checkpoint();
    auto value = body(*operation);
    operation->finish();
    return value;
  } catch (const GlintraFeatureError& error) {
    operation->abandon();
    if (operation->producerInvolved() && error.kind() != GlintraFeatureError::Kind::invalid &&
        error.kind() != GlintraFeatureError::Kind::currentChanged) {
      dropFailedProducer(std::current_exception());
    }
    throw;
  } catch (const CancellationError&) {
    operation->abandon();
    throw;
  } catch (...) {
    operation->abandon();
    if (operation->producerInvolved()) dropFailedProducer(std::current_exception());
    throw;
  }
}

void GlintraFeatureSession::dropFailedProducer(const std::exception_ptr& failure) {
  if (!owned_) return;
  const auto transport = owned_->transport;
  owned_.reset();
  std::string original;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    original = textForm(error);
  }
  logger().error("Feature producer stopped after a failed request: {}; stdout={}, stderr={}", original,
                 transport->transcript().string(), transport->diagnostics().string());
  try {
    transport->terminate();
  } catch (const std::exception& error) {
    failure_ = std::make_exception_ptr(GlintraFeatureError::lifecycle(
        original + "; stopping the failed producer also failed: " + textForm(error)));
  }
}

void GlintraFeatureSession::requirePrivateArtifactDirectory(const fs::path& directory) {
  const std::string path = directory.string();
  const auto notOwned = [] {
    return GlintraFeatureError::invalid("Feature artifact directory must be an existing owned absolute directory");
  };
  if (path.empty() || path.front() != '/' || directory.lexically_normal() != directory) throw notOwned();
  const FluxKlein4BCurrentFiles::Stamp stamp = FluxKlein4BCurrentFiles::stamp(directory);
  if (!stamp.isDirectory()) throw notOwned();
  if (stamp.permissionBits() != 0700) throw GlintraFeatureError::invalid("Feature artifact directory must be private mode0700");
}

const GlintraFeatureSession::Owned& GlintraFeatureSession::ensureReady(const GlintraFeatureConfiguration& configuration,
                                                                       const fs::path& artifactDirectory,
                                                                       GlintraFeatureOperation& operation) {
  operation.checkpoint();
  if (failure_) std::rethrow_exception(failure_);
  if (permanentlyClosed_) throw GlintraFeatureError::lifecycle("Feature owner has shut down");
  requirePrivateArtifactDirectory(artifactDirectory);
  operation.involveProducer();
  if (owned_) {
    owned_->reference.requireUnchanged();
    if (!(owned_->configuration == configuration)) {
      throw GlintraFeatureError::invalid(
          "Feature tap/lane/context profile changed; explicitly retire the idle owner before admission");
    }
    if (owned_->transport->isRunning()) return *owned_;
    throw GlintraFeatureError::producer("Feature producer exited" +
                                        std::to_string(owned_->transport->terminationStatus()) +
                                        "; diagnostics=" + owned_->transport->diagnostics().string());
  }

  GlintraFeatureReference reference = GlintraFeatureReference::resolve(configuration.lane, configuration.producerRoot);
  operation.checkpoint();
  reference.requireUnchanged();
  auto transport = std::make_shared<GlintraFeatureTransport>(reference, configuration, artifactDirectory, limits_);
  try {
    const GlintraFeatureReady ready = GlintraFeatureReady::fromJson(Platform::Json::parse(transport->readLine()));
    const bool greeting =
        ready.event == "ready" && ready.protocol == "glintra.feature.v1" &&
        ready.mode == (configuration.tokenizerOnly ? "tokenizer_only" : "features") && ready.lane == reference.lane &&
        ready.tokenizer.vocab >= 1 &&
        ready.identity.feature_binary.build_inputs == static_cast<std::int64_t>(ready.build_inputs.size());
    if (!greeting) throw GlintraFeatureError::protocolFailure("Feature ready/protocol/input-closure response differs");
    reference.requireAdmitted(ready.identity, configuration.tokenizerOnly);
    if (!configuration.tokenizerOnly) {
      bool geometry = ready.geometry.has_value() && ready.taps.has_value() && ready.ctx && ready.block_rows;
      if (geometry) {
        const auto& g = *ready.geometry;
        geometry = g.layers >= 1 && g.hidden >= 1 && g.q_heads >= 1 && g.kv_heads >= 1 && g.head_dim >= 1 &&
                   g.vocab == ready.tokenizer.vocab && g.q_heads % g.kv_heads == 0;
        std::vector<std::int64_t> zeroBased;
        for (std::int64_t block : configuration.completedBlocks) {
          geometry = geometry && block <= g.layers;
          zeroBased.push_back(block - 1);
        }
        geometry = geometry && ready.taps->completed_blocks == configuration.completedBlocks &&
                   ready.taps->zero_based_layers == zeroBased && *ready.ctx == configuration.contextRows &&
                   *ready.block_rows == configuration.blockRows;
      }
      if (!geometry) throw GlintraFeatureError::protocolFailure("Actual producer feature geometry/taps/context differ");
    }
    reference.requireUnchanged();
    operation.checkpoint();
    owned_.emplace(Owned{transport, std::move(reference), configuration, ready});
    return *owned_;
  } catch (const std::exception& first) {
    const std::exception_ptr firstFailure = std::current_exception();
    try {
      transport->terminate();
    } catch (const std::exception& retirement) {
      auto joined = std::make_exception_ptr(GlintraFeatureError::lifecycle(
          textForm(first) + "; joining failed feature startup also failed: " + textForm(retirement)));
      failure_ = joined;
      std::rethrow_exception(joined);
    }
    // A greeting that contradicts the configuration or the folder will contradict it again: that
    // installation stays refused. A producer that died or stalled while starting does not.
    const auto* feature = dynamic_cast<const GlintraFeatureError*>(&first);
    const bool contradiction = dynamic_cast<const Platform::Json::DecodingError*>(&first) != nullptr ||
                               (feature != nullptr && feature->kind() == GlintraFeatureError::Kind::protocolFailure);
    if (contradiction) failure_ = firstFailure;
    std::rethrow_exception(firstFailure);
  }
}

GlintraFeatureReady GlintraFeatureSession::ready(const GlintraFeatureConfiguration& configuration,
                                                 const fs::path& artifactDirectory, std::stop_token stop) {
  return perform(stop, [&](GlintraFeatureOperation& operation) {
    return ensureReady(configuration, artifactDirectory, operation).ready;
  });
}

GlintraFeatureTokens GlintraFeatureSession::tokenize(const GlintraFeatureText& input,
                                                     const GlintraFeatureConfiguration& configuration,
                                                     const fs::path& artifactDirectory, std::stop_token stop) {
  return perform(stop, [&](GlintraFeatureOperation& operation) {
    return runTokenize(input, configuration, artifactDirectory, operation);
  });
}

GlintraFeatureResult GlintraFeatureSession::features(const GlintraFeatureRequest& request,
                                                     const GlintraFeatureConfiguration& configuration,
                                                     const fs::path& artifactDirectory, std::stop_token stop) {
  return perform(stop, [&](GlintraFeatureOperation& operation) {
    return runFeatures(request, configuration, artifactDirectory, operation);
  });
}

GlintraFeatureEvent decodeFeatureReply(const std::string& line, const std::string& requestID) {
  GlintraFeatureEvent event = GlintraFeatureEvent::fromJson(Platform::Json::parse(line));
  if (event.id != requestID) {
    throw GlintraFeatureError::protocolFailure("Feature responseID differs; original stdout retained");
  }
  if (event.event == "error") {
    if (event.error && !event.error->empty()) throw GlintraFeatureError::invalid(*event.error);
    throw GlintraFeatureError::protocolFailure("Producer error lacks original reason");
  }
  if (event.event == "fatal") {
    if (event.error && !event.error->empty()) {
      throw GlintraFeatureError::producer(*event.error + "; raw stdout/stderr and failed producer files retained");
    }
    throw GlintraFeatureError::protocolFailure("Producer fatal lacks original reason");
  }
  return event;
}

GlintraFeatureTokens GlintraFeatureSession::runTokenize(const GlintraFeatureText& input,
                                                        const GlintraFeatureConfiguration& configuration,
                                                        const fs::path& artifactDirectory,
                                                        GlintraFeatureOperation& operation) {
  const Owned& owned = ensureReady(configuration, artifactDirectory, operation);
  const auto& framings = owned.ready.framings;
  if (std::find(framings.begin(), framings.end(), input.framing) == framings.end()) {
    throw GlintraFeatureError::invalid("Framing is absent from actual producer ready");
  }
  GlintraFeatureWireRequest request;
  request.id = Platform::UUID::random().uuidString();
  request.op = "tokenize";
  request.setInput(input);
  operation.send(request, owned.transport);
  const GlintraFeatureEvent event = decodeFeatureReply(owned.transport->readLine(), request.id);
  if (event.event == "tokens" && event.tokens) {
    requireProducerTokens(input, owned.ready.tokenizer.vocab, owned.ready.tokenizer.bos_id,
                          owned.reference.expectedRendering(input), *event.tokens);
    owned.reference.requireUnchanged();
    operation.checkpoint();
    return *event.tokens;
  }
  if (event.event == "cancelled") {
    operation.checkpoint();
    throw CancellationError();
  }
  throw GlintraFeatureError::protocolFailure("Actual producer tokenizer returned an unexpected event");
}

GlintraFeatureResult GlintraFeatureSession::runFeatures(const GlintraFeatureRequest& request,
                                                        const GlintraFeatureConfiguration& configuration,
                                                        const fs::path& artifactDirectory,
                                                        GlintraFeatureOperation& operation) {
  bool admitted = !configuration.tokenizerOnly &&
                  (!request.physicalRows || *request.physicalRows <= configuration.contextRows);
  for (std::int64_t block : request.completedBlocks) {
    admitted = admitted && std::find(configuration.completedBlocks.begin(), configuration.completedBlocks.end(),
                                     block) != configuration.completedBlocks.end();
  }
  if (!admitted) throw GlintraFeatureError::invalid("Head-selected feature request differs from the process configuration");

  const Owned& owned = ensureReady(configuration, artifactDirectory, operation);
  const auto& ready = owned.ready;
  bool topology = ready.geometry.has_value() &&
                  std::find(ready.framings.begin(), ready.framings.end(), request.input.framing) != ready.framings.end();
  for (std::int64_t block : request.completedBlocks) topology = topology && block <= ready.geometry->layers;
  if (topology && request.padID) topology = *request.padID < ready.geometry->vocab;
  if (!topology) throw GlintraFeatureError::invalid("Head-selected taps/framing/padding differ from actual native topology");

  const std::string id = Platform::UUID::random().uuidString();
  const fs::path out = artifactDirectory / ("feature-" + id + ".safetensors");
  GlintraFeatureWireRequest wire;
  wire.id = id;
  wire.op = "features";
  wire.setInput(request.input);
  wire.taps = request.completedBlocks;
  wire.finalNorm = request.finalNorm;
  wire.physicalRows = request.physicalRows;
  wire.padID = request.padID;
  wire.overflow = request.overflow;
  wire.out = out.string();
  wire.lane = owned.reference.lane;
  operation.send(wire, owned.transport);
  const std::string line = owned.transport->readLine();
  const GlintraFeatureEvent event = decodeFeatureReply(line, id);
  if (event.event == "cancelled") {
    const GlintraFeatureCancelled ack = GlintraFeatureCancelled::fromJson(Platform::Json::parse(line));
    if (ack.completed_rows < 0 || ack.completed_rows > configuration.contextRows || !operation.wasCancelled()) {
      throw GlintraFeatureError::protocolFailure("Unowned/invalid native cancellation acknowledgement");
    }
    const bool accounted = ack.completed_rows == 0 ||
                           (ack.rows && *ack.rows >= ack.completed_rows && *ack.rows <= configuration.contextRows &&
                            ack.chunks && *ack.chunks >= 1);
    if (!accounted) throw GlintraFeatureError::protocolFailure("Native cancellation row/chunk accounting differs");
    owned.reference.requireUnchanged();
    operation.checkpoint();
    throw CancellationError();
  }
  if (event.event == "done") {
    const GlintraFeatureDone done = GlintraFeatureDone::fromJson(Platform::Json::parse(line));
    GlintraFeatureResult result(done, request, out, ready, owned.reference);
    // Once verified, the file lives as long as the caller holds the result (a cancelled caller
    // never receives it).
    result.removeFileWhenReleased();
    operation.checkpoint();
    return result;
  }
  throw GlintraFeatureError::protocolFailure("Actual feature producer returned an unexpected event");
}

void GlintraFeatureSession::lifecycle(bool closing) {
  std::unique_lock guard(queueLock_);
  queueFree_.wait(guard, [&] { return !busy_; });
  busy_ = true;
  guard.unlock();
  std::exception_ptr thrown;
  if (closing) permanentlyClosed_ = true;
  if (owned_) {
    try {
      owned_->transport->retire(true);
      owned_.reset();
    } catch (const std::exception& error) {
      if (failure_) {
        std::string earlier;
        try {
          std::rethrow_exception(failure_);
        } catch (const std::exception& e) {
          earlier = textForm(e);
        }
        failure_ = std::make_exception_ptr(
            GlintraFeatureError::lifecycle(earlier + "; native retirement also failed: " + textForm(error)));
      } else {
        failure_ = std::current_exception();
      }
      thrown = failure_;
    }
  }
  guard.lock();
  busy_ = false;
  guard.unlock();
  queueFree_.notify_all();
  if (thrown) std::rethrow_exception(thrown);
}

void GlintraFeatureSession::close() { lifecycle(true); }
void GlintraFeatureSession::retire() { lifecycle(false); }

std::optional<int> GlintraFeatureSession::producerProcessIdentifier() {
  std::unique_lock guard(queueLock_);
  queueFree_.wait(guard, [&] { return !busy_; });
  if (!owned_) return std::nullopt;
  return owned_->transport->processIdentifier();
}

}  // namespace LumoraInference
