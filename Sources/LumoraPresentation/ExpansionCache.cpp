#include "LumoraPresentation/ExpansionCache.h"

#include <algorithm>

#include "Platform/Foundation/Text.h"

namespace LumoraPresentation {

ExpansionCache::ExpansionCache(std::ptrdiff_t capacity)
    : capacity_(static_cast<std::size_t>(std::max<std::ptrdiff_t>(capacity, 1))) {}

std::optional<ExpansionCacheEntry> ExpansionCache::entry(const std::string& brief) const {
  const std::string key = Platform::Text::trimmed(brief);
  std::lock_guard guard(lock_);
  auto it = storage_.find(key);
  if (it == storage_.end()) return std::nullopt;
  return it->second;
}

void ExpansionCache::store(ExpansionCacheEntry entry) {
  std::string key = Platform::Text::trimmed(entry.brief);
  if (key.empty()) return;
  std::lock_guard guard(lock_);
  if (!storage_.contains(key)) {
    order_.push_back(key);
    std::size_t evict = order_.size() > capacity_ ? order_.size() - capacity_ : 0;
    for (std::size_t i = 0; i < evict; ++i) storage_.erase(order_[i]);
    order_.erase(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(evict));
  }
  storage_.insert_or_assign(std::move(key), std::move(entry));
}

void ExpansionCache::removeAll() {
  std::lock_guard guard(lock_);
  storage_.clear();
  order_.clear();
}

std::size_t ExpansionCache::count() const {
  std::lock_guard guard(lock_);
  return storage_.size();
}

}  // namespace LumoraPresentation
