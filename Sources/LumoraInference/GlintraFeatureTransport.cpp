#include "LumoraInference/GlintraFeatureTransport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "LumoraInference/GlintraFeatureError.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/Log/Log.h"

extern char** environ;

namespace LumoraInference {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const Platform::Log::Logger& logger() {
  static const Platform::Log::Logger log("com.lumora.inference", "feature-producer");
  return log;
}

std::string systemText(int code) { return std::string(std::strerror(code)) + " (" + std::to_string(code) + ")"; }

int createPrivateLog(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw GlintraFeatureError::lifecycle("Cannot create private feature log: " + path.string() +
                                         ", errno=" + std::to_string(errno));
  }
  return fd;
}

int remainingMilliseconds(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string seconds(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace

GlintraFeatureTransport::GlintraFeatureTransport(const GlintraFeatureReference& reference,
                                                 const GlintraFeatureConfiguration& configuration,
                                                 const fs::path& artifactDirectory, Limits limits)
    : limits_(limits) {
  const std::string uuid = Platform::UUID::random().uuidString();
  diagnostics_ = artifactDirectory / ("feature-" + uuid + ".stderr.log");
  transcript_ = artifactDirectory / ("feature-" + uuid + ".stdout.jsonl");
  diagnosticFd_ = createPrivateLog(diagnostics_);
  try {
    transcriptFd_ = createPrivateLog(transcript_);
  } catch (const GlintraFeatureError& error) {
    if (::close(diagnosticFd_) != 0) {
      throw GlintraFeatureError::lifecycle(textForm(error) + "; diagnostics close also failed: " +
                                           std::strerror(errno));
    }
    throw;
  }

  auto failStart = [&](const std::string& text) {
    std::vector<std::string> closeFailures;
    for (int* fd : {&input_, &output_, &diagnosticFd_, &transcriptFd_}) {
      if (*fd >= 0 && ::close(*fd) != 0) closeFailures.push_back(std::strerror(errno));
      *fd = -1;
    }
    finished_ = true;
    closed_ = true;
    if (!closeFailures.empty()) {
      std::string joined;
      for (const auto& f : closeFailures) joined += (joined.empty() ? "" : "; ") + f;
      throw GlintraFeatureError::lifecycle(text + "; feature startup close failed: " + joined);
    }
    throw GlintraFeatureError::lifecycle(text + "; original diagnostics retained: " + diagnostics_.string());
  };

  int socketPair[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socketPair) != 0) {
    failStart("Cannot disable SIGPIPE on owned feature input: " + std::to_string(errno));
  }
  input_ = socketPair[0];
  int outputPipe[2] = {-1, -1};
  if (::pipe2(outputPipe, O_CLOEXEC) != 0) {
    const int code = errno;
    ::close(socketPair[1]);
    failStart("Cannot create the feature producer's output pipe: " + systemText(code));
  }
  output_ = outputPipe[0];

  std::vector<std::string> args = {reference.runtime.string(), "--model-dir", reference.root.string(), "--lane",
                                   reference.lane, "--taps"};
  std::string taps;
  for (std::size_t i = 0; i < configuration.completedBlocks.size(); ++i) {
    if (i != 0) taps += ",";
    taps += std::to_string(configuration.completedBlocks[i]);
  }
  args.push_back(taps);
  args.insert(args.end(), {"--ctx", std::to_string(configuration.contextRows), "--block-rows",
                           std::to_string(configuration.blockRows)});
  if (configuration.tokenizerOnly) args.push_back("--tokenizer-only");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  ::posix_spawn_file_actions_adddup2(&actions, socketPair[1], STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, outputPipe[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, diagnosticFd_, STDERR_FILENO);
  // The child starts with no blocked signals and SIGPIPE at its default, whatever this process uses.
  sigset_t empty;
  sigset_t defaults;
  ::sigemptyset(&empty);
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigmask(&attributes, &empty);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int spawned = ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  ::close(socketPair[1]);
  ::close(outputPipe[1]);
  if (spawned != 0) {
    pid_ = -1;
    failStart("Cannot launch the feature producer " + reference.runtime.string() + ": " + systemText(spawned));
  }
}

GlintraFeatureTransport::~GlintraFeatureTransport() {
  if (finished_) return;
  try {
    terminate();
  } catch (const std::exception& error) {
    logger().error("Stopping an unretired feature producer failed: {}", error.what());
  }
}

void GlintraFeatureTransport::flushPendingLocked() {
  while (!pendingInput_.empty()) {
    const ssize_t n = ::send(input_, pendingInput_.data(), pendingInput_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      pendingInput_.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    pendingInput_.clear();
    throw GlintraFeatureError::lifecycle("Writing to the feature producer failed: " + systemText(errno));
  }
}

void GlintraFeatureTransport::send(const GlintraFeatureWireRequest& request) {
  {
    std::lock_guard lock(sendLock_);
    if (closed_) throw GlintraFeatureError::lifecycle("Feature transport is retired");
    pendingInput_ += request.line() + "\n";
    flushPendingLocked();
  }
  const auto deadline = Clock::now() + limits_.silenceLimit;
  for (;;) {
    {
      std::lock_guard lock(sendLock_);
      if (closed_) throw GlintraFeatureError::lifecycle("Feature transport is retired");
      flushPendingLocked();
      if (pendingInput_.empty()) return;
    }
    pollfd p{input_, POLLOUT, 0};
    const int ready = ::poll(&p, 1, remainingMilliseconds(deadline));
    if (ready < 0 && errno != EINTR) {
      throw GlintraFeatureError::lifecycle("Waiting to write to the feature producer failed: " + systemText(errno));
    }
    if (ready == 0) {
      throw GlintraFeatureError::producer("Feature producer stopped reading its input for " +
                                          seconds(limits_.silenceLimit) + "; stdout=" + transcript_.string() +
                                          ", stderr=" + diagnostics_.string());
    }
  }
}

void GlintraFeatureTransport::sendWithoutWaiting(const GlintraFeatureWireRequest& request) {
  std::lock_guard lock(sendLock_);
  if (closed_) throw GlintraFeatureError::lifecycle("Feature transport is retired");
  pendingInput_ += request.line() + "\n";
  flushPendingLocked();
}

std::string GlintraFeatureTransport::exitedMessage() {
  return "Feature producer exited" + std::to_string(terminationStatus()) + "; stdout=" + transcript_.string() +
         ", stderr=" + diagnostics_.string();
}

std::string GlintraFeatureTransport::readLine() {
  auto deadline = Clock::now() + limits_.silenceLimit;
  for (;;) {
    const auto newline = pending_.find('\n');
    if (newline != std::string::npos) {
      if (newline > maximumLineBytes) throw GlintraFeatureError::protocolFailure("Feature JSON line exceeds16MiB");
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    if (pending_.size() > maximumLineBytes) throw GlintraFeatureError::protocolFailure("Feature JSON line exceeds16MiB");
    bool wantsOut = false;
    {
      std::lock_guard lock(sendLock_);
      if (!closed_ && !pendingInput_.empty()) {
        flushPendingLocked();
        wantsOut = !pendingInput_.empty();
      }
    }
    pollfd fds[2] = {{output_, POLLIN, 0}, {input_, static_cast<short>(wantsOut ? POLLOUT : 0), 0}};
    const int ready = ::poll(fds, wantsOut ? 2 : 1, remainingMilliseconds(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw GlintraFeatureError::lifecycle("Owned feature stdout read failed: " + std::string(std::strerror(errno)));
    }
    if (ready == 0) {
      throw GlintraFeatureError::producer("Feature producer fell silent for " + seconds(limits_.silenceLimit) +
                                          "; stdout=" + transcript_.string() + ", stderr=" + diagnostics_.string());
    }
    if (fds[0].revents == 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(output_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw GlintraFeatureError::lifecycle("Owned feature stdout read failed: " + std::string(std::strerror(errno)));
    }
    if (n == 0) {
      if (!waitForExit(limits_.exitGrace)) stopProcess();
      throw GlintraFeatureError::producer(exitedMessage());
    }
    if (!writeAll(transcriptFd_, chunk, static_cast<std::size_t>(n))) {
      throw GlintraFeatureError::lifecycle("Feature transcript write failed: " + std::string(std::strerror(errno)));
    }
    pending_.append(chunk, static_cast<std::size_t>(n));
    deadline = Clock::now() + limits_.silenceLimit;
  }
}

bool GlintraFeatureTransport::isRunning() {
  if (status_ || pid_ < 0) return false;
  int st = 0;
  const pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : (WIFSIGNALED(st) ? WTERMSIG(st) : st);
    return false;
  }
  return r == 0;
}

bool GlintraFeatureTransport::waitForExit(std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  for (;;) {
    if (!isRunning()) {
      if (pidfd >= 0) ::close(pidfd);
      return true;
    }
    const int left = remainingMilliseconds(deadline);
    if (left == 0) break;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, left);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 5)));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return false;
}

void GlintraFeatureTransport::stopProcess() {
  if (!isRunning()) return;
  ::kill(pid_, SIGTERM);
  if (waitForExit(std::chrono::seconds(2))) return;
  ::kill(pid_, SIGKILL);
  waitForExit(std::chrono::seconds(30));
}

void GlintraFeatureTransport::shutdown(bool orderly, std::vector<std::string>& records) {
  {
    std::lock_guard lock(sendLock_);
    if (closed_) return;
    closed_ = true;
    pendingInput_.clear();
    if (::close(input_) != 0) records.push_back("input close: " + std::string(std::strerror(errno)));
    input_ = -1;
  }
  bool preserving = true;
  bool stopped = false;
  const auto deadline = Clock::now() + limits_.exitGrace;
  while (output_ >= 0) {
    pollfd p{output_, POLLIN, 0};
    const int ready = ::poll(&p, 1, remainingMilliseconds(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0 && !stopped) {
      // The producer neither closed its output nor exited in time: stop it, then finish draining.
      stopProcess();
      stopped = true;
      if (orderly) {
        records.push_back("producer did not exit within " + seconds(limits_.exitGrace) +
                          " of its input closing; terminated");
      }
      continue;
    }
    char chunk[65536];
    const ssize_t n = ready > 0 ? ::read(output_, chunk, sizeof chunk) : 0;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      records.push_back("retirement stdout read failed: " + std::string(std::strerror(errno)));
      if (::close(output_) != 0) records.push_back("broken stdout close: " + std::string(std::strerror(errno)));
      output_ = -1;
      break;
    }
    if (n == 0) break;
    if (preserving && !writeAll(transcriptFd_, chunk, static_cast<std::size_t>(n))) {
      records.push_back("stdout preservation failed; subsequent bytes drained but not retained: " +
                        std::string(std::strerror(errno)));
      preserving = false;
    }
  }
  if (!waitForExit(limits_.exitGrace)) {
    stopProcess();
    if (orderly && !stopped) {
      records.push_back("producer did not exit within " + seconds(limits_.exitGrace) + " of its input closing; terminated");
    }
    stopped = true;
  }
  if (isRunning()) records.push_back("producer " + std::to_string(pid_) + " could not be stopped");
  if (orderly && !stopped && terminationStatus() != 0) {
    records.push_back("producer exit=" + std::to_string(terminationStatus()));
  }
  for (auto [fd, name] : {std::pair<int*, const char*>{&output_, "output"}, {&diagnosticFd_, "stderr"},
                          {&transcriptFd_, "stdout"}}) {
    if (*fd >= 0 && ::close(*fd) != 0) records.push_back(std::string(name) + " close: " + std::strerror(errno));
    *fd = -1;
  }
  finished_ = true;
}

void GlintraFeatureTransport::retire(bool removeLogsOnSuccess) {
  std::vector<std::string> records;
  shutdown(true, records);
  if (!records.empty()) {
    std::string joined;
    for (const auto& r : records) joined += (joined.empty() ? "" : "; ") + r;
    throw GlintraFeatureError::lifecycle(joined);
  }
  if (removeLogsOnSuccess && finished_) {
    for (const auto& path : {diagnostics_, transcript_}) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        logger().error("Feature producer log could not be removed: {}", path.string());
      }
    }
  }
}

void GlintraFeatureTransport::terminate() {
  std::vector<std::string> records;
  {
    std::lock_guard lock(sendLock_);
    if (closed_) return;
  }
  // Ask nicely first only by closing input; a failed producer is not owed the orderly grace.
  if (isRunning()) ::kill(pid_, SIGTERM);
  shutdown(false, records);
  if (!records.empty()) {
    std::string joined;
    for (const auto& r : records) joined += (joined.empty() ? "" : "; ") + r;
    throw GlintraFeatureError::lifecycle(joined);
  }
}

}  // namespace LumoraInference
