#pragma once
// The single owner, for the whole process, of the feature producer. Every operation runs one at
// a time; a producer is started for one configuration and reused while callers ask for that
// configuration. Blocking calls take a std::stop_token: a stop request while an operation waits
// for the queue ends it at once; during an exchange it writes a "cancel" line for the request in
// flight without waiting (never for the queue, never for room in the producer's input).
//
// Failure policy. A failure tied to one request (a reply that breaks the protocol or its checks,
// a "fatal" reply, a producer that exits or stays silent past the bound) fails that request: the
// producer is stopped and forgotten, its logs are kept and named, and the next call starts a
// fresh one. Only a state that is really unknown is kept as a standing failure that every later
// call rethrows for the rest of the process: a producer that could not be stopped and reaped, or
// an installation whose greeting contradicts the configuration or the admitted folder.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "LumoraInference/GlintraFeatureResult.h"
#include "LumoraInference/GlintraFeatureTransport.h"

namespace LumoraInference {

class GlintraFeatureOperation;

class GlintraFeatureSession {
 public:
  using Limits = GlintraFeatureTransport::Limits;

  // The process-wide session, created once on first use.
  static GlintraFeatureSession& shared();

  explicit GlintraFeatureSession(Limits limits = {});
  // Stops an owned producer.
  ~GlintraFeatureSession();
  GlintraFeatureSession(const GlintraFeatureSession&) = delete;
  GlintraFeatureSession& operator=(const GlintraFeatureSession&) = delete;

  // Starts or reuses the producer of `configuration`; `artifactDirectory` is the caller's
  // existing private (0700) folder that receives the producer's logs and feature files.
  GlintraFeatureReady ready(const GlintraFeatureConfiguration& configuration,
                            const std::filesystem::path& artifactDirectory, std::stop_token stop = {});
  GlintraFeatureTokens tokenize(const GlintraFeatureText& input, const GlintraFeatureConfiguration& configuration,
                                const std::filesystem::path& artifactDirectory, std::stop_token stop = {});
  // The verified features; the feature file is removed once the last copy of the result is
  // released unless the caller keeps it (`GlintraFeatureResult::keepFile`).
  GlintraFeatureResult features(const GlintraFeatureRequest& request, const GlintraFeatureConfiguration& configuration,
                                const std::filesystem::path& artifactDirectory, std::stop_token stop = {});
  // Marks the session permanently closed and retires the producer.
  void close();
  // Retires the producer and forgets it; the session stays usable.
  void retire();

  // The running producer's process id, when one is owned (for diagnostics and tests).
  std::optional<int> producerProcessIdentifier();

 private:
  struct Owned {
    std::shared_ptr<GlintraFeatureTransport> transport;
    GlintraFeatureReference reference;
    GlintraFeatureConfiguration configuration;
    GlintraFeatureReady ready;
  };

  template <class Body>
  auto perform(std::stop_token stop, Body&& body) -> decltype(body(std::declval<GlintraFeatureOperation&>()));
  const Owned& ensureReady(const GlintraFeatureConfiguration& configuration,
                           const std::filesystem::path& artifactDirectory, GlintraFeatureOperation& operation);
  void requirePrivateArtifactDirectory(const std::filesystem::path& directory);
  void lifecycle(bool closing);
  // Stops a producer that failed a request and forgets it; only a failed stop stands.
  void dropFailedProducer(const std::exception_ptr& failure);

  GlintraFeatureTokens runTokenize(const GlintraFeatureText& input, const GlintraFeatureConfiguration& configuration,
                                   const std::filesystem::path& artifactDirectory, GlintraFeatureOperation& operation);
  GlintraFeatureResult runFeatures(const GlintraFeatureRequest& request,
                                   const GlintraFeatureConfiguration& configuration,
                                   const std::filesystem::path& artifactDirectory, GlintraFeatureOperation& operation);

  Limits limits_;
  // The serial queue: one body at a time.
  std::mutex queueLock_;
  std::condition_variable_any queueFree_;
  bool busy_ = false;
  // Touched only by the body holding the queue.
  std::optional<Owned> owned_;
  std::exception_ptr failure_;
  bool permanentlyClosed_ = false;
};

// Reply decoding shared by both exchanges: binds the line to `requestID` and turns the
// producer's own "error" and "fatal" answers into errors.
GlintraFeatureEvent decodeFeatureReply(const std::string& line, const std::string& requestID);

}  // namespace LumoraInference
