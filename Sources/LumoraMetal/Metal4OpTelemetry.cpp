#include "LumoraMetal/Metal4OpTelemetry.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "LumoraMetal/Metal4KernelLibrary.h"
#include "LumoraMetal/StandardError.h"

namespace LumoraMetal {

namespace {

struct Store {
  std::mutex lock;
  std::vector<Metal4OpTelemetry::BufferRecord> records;
};

Store& store() {
  static Store* instance = new Store();
  return *instance;
}

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char* pattern, ...) {
  va_list arguments;
  va_start(arguments, pattern);
  va_list copy;
  va_copy(copy, arguments);
  int length = std::vsnprintf(nullptr, 0, pattern, copy);
  va_end(copy);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, pattern, arguments);
  va_end(arguments);
  return text;
}

std::string labelText(const std::optional<std::string>& label) { return label.value_or("-"); }

long long integer(int64_t value) { return static_cast<long long>(value); }

void merge(std::map<std::string, Metal4OpTelemetry::FunctionTotal>& into,
           const std::map<std::string, Metal4OpTelemetry::FunctionTotal>& from) {
  for (const auto& [name, total] : from) {
    auto& entry = into[name];
    entry.count += total.count;
    entry.seconds += total.seconds;
  }
}

// Kernels by seconds, the largest first (ties keep name order).
std::vector<std::pair<std::string, Metal4OpTelemetry::FunctionTotal>> bySeconds(
    const std::map<std::string, Metal4OpTelemetry::FunctionTotal>& functions) {
  std::vector<std::pair<std::string, Metal4OpTelemetry::FunctionTotal>> sorted(functions.begin(), functions.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& left, const auto& right) { return left.second.seconds > right.second.seconds; });
  return sorted;
}

// A decimal integer with an optional sign and nothing else.
std::optional<int64_t> parseInteger(const std::string& text) {
  size_t start = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (start == text.size()) return std::nullopt;
  for (size_t i = start; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE || end != text.c_str() + text.size()) return std::nullopt;
  return static_cast<int64_t>(value);
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += "\n";
    text += lines[i];
  }
  return text + "\n";
}

}  // namespace

std::string Metal4OpTelemetry::tickLine(const Metal4OpTimeline::Sample& sample, const std::optional<std::string>& label) {
  return "[op-ticks] label=" + labelText(label) + " index=" + std::to_string(sample.index) +
         " function=" + sample.function + " grid=" + sample.grid + " begin=" + std::to_string(sample.beginTick) +
         " end=" + std::to_string(sample.endTick) + " frequency=" + std::to_string(sample.ticksPerSecond);
}

void Metal4OpTelemetry::record(const std::vector<Metal4OpTimeline::Sample>& samples,
                               const std::optional<std::string>& label, double commitGPUSeconds) {
  BufferRecord record;
  record.label = label;
  record.operations = static_cast<int64_t>(samples.size());
  for (const auto& sample : samples) {
    record.totalSeconds += sample.seconds;
    auto& entry = record.byFunction[sample.function];
    entry.count += 1;
    entry.seconds += sample.seconds;
  }
  writeStandardError(format("[op-envelope] label=%s sampled_seconds=%.9f commit_gpu_seconds=%.9f difference_seconds=%.9f\n",
                            labelText(label).c_str(), record.totalSeconds, commitGPUSeconds,
                            commitGPUSeconds - record.totalSeconds));
  std::vector<std::string> ticks;
  ticks.reserve(samples.size());
  for (const auto& sample : samples) ticks.push_back(tickLine(sample, label));
  writeStandardError(joinLines(ticks));
  std::lock_guard lock(store().lock);
  store().records.push_back(std::move(record));
}

std::vector<Metal4OpTelemetry::BufferRecord> Metal4OpTelemetry::storedRecords() {
  std::lock_guard lock(store().lock);
  return store().records;
}

void Metal4OpTelemetry::printSummary() { printSummary(Metal4KernelLibrary::processEnvironment()); }

void Metal4OpTelemetry::printSummary(const std::map<std::string, std::string>& environment) {
  std::vector<BufferRecord> records;
  {
    std::lock_guard lock(store().lock);
    records.swap(store().records);
  }
  if (records.empty()) {
    writeStandardError("[op-timestamps] no samples recorded\n");
    return;
  }
  auto it = environment.find("LUMORA_PROBE_OP_BUFFER");
  std::string selection = it == environment.end() ? "last" : it->second;
  writeStandardError(joinLines(summaryLines(records, selection)));
}

std::vector<std::string> Metal4OpTelemetry::summaryLines(const std::vector<BufferRecord>& records,
                                                         const std::string& selection) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& record = records[i];
    lines.push_back(format("[op-timestamps] buffer %lld label=%s ops=%lld sampled=%.3f ms", integer(static_cast<int64_t>(i)),
                           labelText(record.label).c_str(), integer(record.operations), record.totalSeconds * 1000));
  }
  if (selection == "labels") {
    std::vector<BufferRecord> groups;
    for (const auto& record : records) {
      std::string label = labelText(record.label);
      auto group = std::find_if(groups.begin(), groups.end(), [&](const BufferRecord& each) { return *each.label == label; });
      if (group == groups.end()) {
        groups.push_back(BufferRecord{label, 0, 0, {}});
        group = groups.end() - 1;
      }
      group->operations += record.operations;
      group->totalSeconds += record.totalSeconds;
      merge(group->byFunction, record.byFunction);
    }
    for (const auto& group : groups) {
      lines.push_back(format("[op-timestamps] label=%s ops=%lld sampled=%.3f ms", group.label->c_str(),
                             integer(group.operations), group.totalSeconds * 1000));
      for (const auto& [name, total] : bySeconds(group.byFunction)) {
        double share = group.totalSeconds > 0 ? total.seconds / group.totalSeconds * 100 : 0;
        lines.push_back(format("  %s %10.3f ms  n=%-6lld %6.2f%%  mean %.4f ms", name.c_str(), total.seconds * 1000,
                               integer(total.count), share, total.seconds / static_cast<double>(total.count) * 1000));
      }
    }
    return lines;
  }
  std::optional<BufferRecord> chosen;
  if (selection == "widest") {
    const BufferRecord* widest = &records.front();
    for (const auto& record : records) {
      if (record.operations > widest->operations) widest = &record;
    }
    chosen = *widest;
  } else if (selection == "last") {
    chosen = records.back();
  } else if (selection == "all") {
    BufferRecord aggregate;
    for (const auto& record : records) {
      // Prefill command buffers are left out: "all" sums the decode buffers.
      if (record.byFunction.count("lumora_glintra_prefill_linear") != 0) continue;
      aggregate.operations += record.operations;
      aggregate.totalSeconds += record.totalSeconds;
      merge(aggregate.byFunction, record.byFunction);
    }
    chosen = aggregate;
  } else if (auto index = parseInteger(selection); index && *index >= 0 && *index < static_cast<int64_t>(records.size())) {
    chosen = records[static_cast<size_t>(*index)];
  }
  if (chosen && chosen->operations >= 1) {
    lines.push_back(format("[op-timestamps] selected command buffer: ops=%lld sampled=%.3f ms", integer(chosen->operations),
                           chosen->totalSeconds * 1000));
    for (const auto& [name, total] : bySeconds(chosen->byFunction)) {
      lines.push_back(format("  %s %8.3f ms  n=%-5lld %5.2f%%  mean %.3f ms  call %lld", name.c_str(),
                             total.seconds * 1000, integer(total.count), total.seconds / chosen->totalSeconds * 100,
                             total.seconds / static_cast<double>(total.count) * 1000, integer(total.count)));
    }
  }
  return lines;
}

}  // namespace LumoraMetal
