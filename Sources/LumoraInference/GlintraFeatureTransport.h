#pragma once
// Owns one running feature producer: starts "runtime/gl11_feature" with posix_spawn (never
// fork: an OpenCL runtime may be live in this process), writes JSON request lines to its input,
// reads newline-terminated reply lines from its output, keeps a private copy of everything it
// writes (standard error in one file, every byte of standard output in another) and retires it.
//
// The producer's input is one end of a Unix stream socket pair written with MSG_NOSIGNAL, so a
// producer that went away makes a write fail with EPIPE instead of raising SIGPIPE here.
// Waits are bounded: a producer that stays silent for `silenceLimit` is reported as silent, and
// one that does not exit within `exitGrace` of being asked is terminated (SIGTERM, then SIGKILL).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "LumoraInference/GlintraFeatureReference.h"

namespace LumoraInference {

class GlintraFeatureTransport {
 public:
  struct Limits {
    std::chrono::milliseconds silenceLimit{std::chrono::seconds(300)};
    std::chrono::milliseconds exitGrace{std::chrono::seconds(10)};
  };

  static constexpr std::size_t maximumLineBytes = 16 * 1024 * 1024;

  // Creates the two log files in the private artifact directory and starts the producer; leaves
  // no running process behind when it throws.
  GlintraFeatureTransport(const GlintraFeatureReference& reference, const GlintraFeatureConfiguration& configuration,
                          const std::filesystem::path& artifactDirectory, Limits limits);
  // A transport that was never retired stops its producer here (SIGKILL) rather than leak it.
  ~GlintraFeatureTransport();
  GlintraFeatureTransport(const GlintraFeatureTransport&) = delete;
  GlintraFeatureTransport& operator=(const GlintraFeatureTransport&) = delete;

  // Writes one request line, waiting at most `silenceLimit` for room in the producer's input.
  void send(const GlintraFeatureWireRequest& request);
  // Queues one request line and writes what fits now without waiting; the rest goes out while
  // the session waits for the next reply. For cancellations from any thread.
  void sendWithoutWaiting(const GlintraFeatureWireRequest& request);
  // The next output line without its newline. Throws `producer` when output ends or stays
  // silent for `silenceLimit`, `protocolFailure` for a line over 16 MiB.
  std::string readLine();
  // Orderly shutdown: close input, drain output into the transcript, wait for the exit.
  // Removes both logs when nothing went wrong and `removeLogsOnSuccess` is set. Later calls do
  // nothing. Throws `lifecycle` with every problem met.
  void retire(bool removeLogsOnSuccess);
  // Shutdown after a failure: as `retire`, but the producer is given `exitGrace` and then
  // terminated; its exit status is not a failure. The logs stay.
  void terminate();

  bool isRunning();
  pid_t processIdentifier() const { return pid_; }
  // Exit status, or the signal number of a producer stopped by a signal; 0 while running.
  int terminationStatus() const { return status_.value_or(0); }
  const std::filesystem::path& diagnostics() const { return diagnostics_; }
  const std::filesystem::path& transcript() const { return transcript_; }

 private:
  void flushPendingLocked();
  bool waitForExit(std::chrono::milliseconds bound);
  void stopProcess();
  void shutdown(bool orderly, std::vector<std::string>& records);
  std::string exitedMessage();

  Limits limits_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path diagnostics_;
  std::filesystem::path transcript_;
  int input_ = -1;       // our end of the producer's standard input
  int output_ = -1;      // read end of the producer's standard output
  int diagnosticFd_ = -1;
  int transcriptFd_ = -1;
  std::mutex sendLock_;  // orders writes, guards closed_ and pendingInput_
  bool closed_ = false;
  bool finished_ = false;
  std::string pendingInput_;
  std::string pending_;  // output bytes not yet forming a line
};

}  // namespace LumoraInference
