#pragma once
// What the last recorded expansion attempt of each description came to, first in first out and
// bounded. Keyed by the description trimmed of surrounding white space and line breaks (case
// matters); entries never expire with age. Safe to use from any thread.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "LumoraPresentation/StudioStates.h"
#include "Platform/Foundation/Date.h"

namespace LumoraPresentation {

struct ExpansionCacheEntry {
  struct Accepted {
    std::string expanded;
    StudioDuration duration{};
    bool operator==(const Accepted&) const = default;
  };
  struct Rejected {
    std::string reason;
    bool operator==(const Rejected&) const = default;
  };
  struct Unavailable {
    std::string reason;
    bool operator==(const Unavailable&) const = default;
  };
  using Outcome = std::variant<Accepted, Rejected, Unavailable>;

  std::string brief;  // as the caller gave it, not trimmed
  Outcome outcome;
  Platform::Date recordedAt;
  bool operator==(const ExpansionCacheEntry&) const = default;
};

class ExpansionCache {
 public:
  // A capacity below 1 is taken as 1.
  explicit ExpansionCache(std::ptrdiff_t capacity);
  ExpansionCache(const ExpansionCache&) = delete;
  ExpansionCache& operator=(const ExpansionCache&) = delete;

  // A copy of the entry under the trimmed brief; never changes the eviction order.
  std::optional<ExpansionCacheEntry> entry(const std::string& brief) const;
  // Records the entry under its trimmed brief (a blank brief stores nothing). A new key goes to
  // the young end and evicts the oldest keys beyond the capacity; a present key keeps its place.
  void store(ExpansionCacheEntry entry);
  void removeAll();
  std::size_t count() const;
  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex lock_;
  std::unordered_map<std::string, ExpansionCacheEntry> storage_;
  std::vector<std::string> order_;  // oldest first
};

}  // namespace LumoraPresentation
