#pragma once
// The user settings store the studio keeps its few preferences in (the platform's defaults
// database in the application). Called on the main thread only.
#include <map>
#include <optional>
#include <string>

namespace LumoraPresentation {

class UserSettings {
 public:
  virtual ~UserSettings() = default;
  // The Boolean stored under `key`, read through the store's Boolean conversion; none when
  // nothing is stored there.
  virtual std::optional<bool> boolValue(const std::string& key) const = 0;
  virtual void setBool(const std::string& key, bool value) = 0;
};

// Settings that live as long as the object: tests and sessions that must not persist anything.
class InMemoryUserSettings final : public UserSettings {
 public:
  std::optional<bool> boolValue(const std::string& key) const override {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  void setBool(const std::string& key, bool value) override {
    values_[key] = value;
    ++writeCount_;
  }
  int writeCount() const { return writeCount_; }

 private:
  std::map<std::string, bool> values_;
  int writeCount_ = 0;
};

}  // namespace LumoraPresentation
