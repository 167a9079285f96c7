#pragma once
// The keyed-JSON coding rules, written once:
// - a required key is always written and must be present (and not null) on reading;
// - an optional key is written only when it has a value, and reads as absent when missing or null;
// - keys a type does not list are ignored; legacy keys are read, never written;
// - enumerations without payload are their raw string; enumerations with payload are an object
//   with exactly one case key whose value holds the payload (an unlabelled payload under "_0");
// - dates are seconds since 2001-01-01 UTC; non-finite numbers cannot be written.
// nlohmann::json's own conversions are lax (1.5 -> 1, -1 -> 2^64-1, true -> 1, NaN -> null);
// every read and write here goes through `Coder<T>`, which refuses all of those.
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Date.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/Json/JsonFwd.h"
#include "Platform/Json/RawEnum.h"

namespace Platform::Json {

// Paths of members and elements below `parent`, as error messages show them.
CodingPath childPath(const CodingPath& parent, std::string_view key);
CodingPath indexPath(const CodingPath& parent, std::size_t index);

class DecodingError : public Platform::Error {
 public:
  enum class Kind { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };

  DecodingError(Kind kind, CodingPath codingPath, std::string debugDescription);

  Kind kind() const { return kind_; }
  const CodingPath& codingPath() const { return codingPath_; }
  const std::string& debugDescription() const { return message(); }
  // The description with the coding path, for logs.
  std::string fullDescription() const;

  bool operator==(const DecodingError& other) const {
    return kind_ == other.kind_ && codingPath_ == other.codingPath_ && message() == other.message();
  }

 private:
  Kind kind_;
  CodingPath codingPath_;
};

class EncodingError : public Platform::Error {
 public:
  EncodingError(CodingPath codingPath, std::string debugDescription);
  const CodingPath& codingPath() const { return codingPath_; }

 private:
  CodingPath codingPath_;
};

// The exact description of a payload enumeration whose object does not hold one case key.
inline constexpr std::string_view invalidNumberOfKeys = "Invalid number of keys found, expected one.";

[[noreturn]] void throwTypeMismatch(const CodingPath& path, std::string_view expected, const Value& found);
[[noreturn]] void throwDataCorrupted(const CodingPath& path, std::string description);
// The JSON type name as shown in errors ("a string", "a number", ...).
std::string describeType(const Value& value);

// ---------------------------------------------------------------------------------------------
// Coders. A record type provides
//   static T fromJson(const Value&, const CodingPath&);   and   Value toJson() const;
// and is then coded by `Coder<T>` like any built-in type.

template <class T>
concept SelfCoded = requires(const T& t, const Value& v, const CodingPath& p) {
  { T::fromJson(v, p) } -> std::convertible_to<T>;
  { t.toJson() } -> std::convertible_to<Value>;
};

template <class T>
T decode(const Value& value, const CodingPath& path = {}) {
  return Coder<T>::decode(value, path);
}

template <class T>
Value encode(const T& value, const CodingPath& path = {}) {
  return Coder<T>::encode(value, path);
}

template <SelfCoded T>
struct Coder<T> {
  static T decode(const Value& v, const CodingPath& p) { return T::fromJson(v, p); }
  static Value encode(const T& t, const CodingPath&) { return t.toJson(); }
};

template <>
struct Coder<bool> {
  static bool decode(const Value& v, const CodingPath& p);
  static Value encode(bool b, const CodingPath&) { return Value(b); }
};

template <>
struct Coder<std::string> {
  static std::string decode(const Value& v, const CodingPath& p);
  static Value encode(const std::string& s, const CodingPath&) { return Value(s); }
};

// Reads a JSON number as an integer of the given range: refuses booleans, fractions and values
// outside the range instead of truncating or wrapping them.
std::int64_t decodeSigned(const Value& v, const CodingPath& p, std::int64_t min, std::int64_t max,
                          std::string_view typeName);
std::uint64_t decodeUnsigned(const Value& v, const CodingPath& p, std::uint64_t max,
                             std::string_view typeName);
double decodeDouble(const Value& v, const CodingPath& p);
// Refuses NaN and infinities: JSON has no spelling for them.
Value encodeDouble(double d, const CodingPath& p);

template <class T>
struct Coder<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static T decode(const Value& v, const CodingPath& p) {
    if constexpr (std::is_signed_v<T>) {
      return static_cast<T>(decodeSigned(v, p, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                         sizeof(T) == 8 ? "Int64" : "Int32"));
    } else {
      return static_cast<T>(decodeUnsigned(v, p, std::numeric_limits<T>::max(), sizeof(T) == 8 ? "UInt64" : "UInt32"));
    }
  }
  static Value encode(T value, const CodingPath&) {
    if constexpr (std::is_signed_v<T>) {
      return Value(static_cast<std::int64_t>(value));
    } else {
      return Value(static_cast<std::uint64_t>(value));
    }
  }
};

template <>
struct Coder<double> {
  static double decode(const Value& v, const CodingPath& p) { return decodeDouble(v, p); }
  static Value encode(double d, const CodingPath& p) { return encodeDouble(d, p); }
};

template <>
struct Coder<float> {
  static float decode(const Value& v, const CodingPath& p);
  // Written with the shortest decimal that reads back as the same float ("0.975", not 0.97500002384).
  static Value encode(float f, const CodingPath& p);
};

template <>
struct Coder<Platform::Date> {
  static Platform::Date decode(const Value& v, const CodingPath& p) { return Platform::Date{decodeDouble(v, p)}; }
  static Value encode(const Platform::Date& d, const CodingPath& p) {
    return encodeDouble(d.timeIntervalSinceReferenceDate, p);
  }
};

template <>
struct Coder<Platform::UUID> {
  static Platform::UUID decode(const Value& v, const CodingPath& p);
  static Value encode(const Platform::UUID& id, const CodingPath&) { return Value(id.uuidString()); }
};

// Strict raw-value enumerations: an unknown string is corrupted data.
template <RawEnum E>
struct Coder<E> {
  static E decode(const Value& v, const CodingPath& p) {
    std::string raw = Coder<std::string>::decode(v, p);
    if (auto value = fromRawValue<E>(raw)) return *value;
    throwDataCorrupted(p, "Cannot initialize enumeration from invalid String value " + raw);
  }
  static Value encode(E value, const CodingPath&) { return Value(std::string(rawValue(value))); }
};

template <class T>
struct Coder<std::vector<T>> {
  static std::vector<T> decode(const Value& v, const CodingPath& p) {
    if (!v.is_array()) throwTypeMismatch(p, "an array", v);
    std::vector<T> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out.push_back(Coder<T>::decode(v[i], indexPath(p, i)));
    return out;
  }
  static Value encode(const std::vector<T>& values, const CodingPath& p) {
    Value out = Value::array();
    for (std::size_t i = 0; i < values.size(); ++i) out.push_back(Coder<T>::encode(values[i], indexPath(p, i)));
    return out;
  }
};

template <class T>
struct Coder<std::map<std::string, T>> {
  static std::map<std::string, T> decode(const Value& v, const CodingPath& p) {
    if (!v.is_object()) throwTypeMismatch(p, "a dictionary", v);
    std::map<std::string, T> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      out.emplace(it.key(), Coder<T>::decode(it.value(), childPath(p, it.key())));
    }
    return out;
  }
  static Value encode(const std::map<std::string, T>& values, const CodingPath& p) {
    Value out = Value::object();
    for (const auto& [key, value] : values) out[key] = Coder<T>::encode(value, childPath(p, key));
    return out;
  }
};

// ---------------------------------------------------------------------------------------------
// Keyed objects.

class KeyedReader {
 public:
  // Fails with a type mismatch when `value` is not an object.
  KeyedReader(const Value& value, CodingPath path);

  const CodingPath& path() const { return path_; }
  const Value& value() const { return *value_; }
  CodingPath pathOf(std::string_view key) const { return childPath(path_, key); }

  // The key is present, even with a null value.
  bool containsKey(std::string_view key) const;
  // The key is present with a value other than null.
  bool has(std::string_view key) const;
  // The value of a present key (null included), or nullptr.
  const Value* find(std::string_view key) const;

  template <class T>
  T required(std::string_view key) const {
    const Value* v = find(key);
    if (v == nullptr) throwKeyNotFound(key);
    if (v->is_null()) throwValueNotFound(key);
    return Coder<T>::decode(*v, pathOf(key));
  }

  template <class T>
  std::optional<T> optional(std::string_view key) const {
    const Value* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return Coder<T>::decode(*v, pathOf(key));
  }

  // The first of `keys` (the current key, then legacy keys) that holds a value.
  template <class T>
  std::optional<T> optionalFirst(std::initializer_list<std::string_view> keys) const {
    for (std::string_view key : keys) {
      if (has(key)) return Coder<T>::decode(*find(key), pathOf(key));
    }
    return std::nullopt;
  }

  // Like `optionalFirst`, but one of the keys must hold a value; the error names the first key.
  template <class T>
  T requiredFirst(std::initializer_list<std::string_view> keys) const {
    if (auto value = optionalFirst<T>(keys)) return std::move(*value);
    std::string_view first = *keys.begin();
    if (containsKey(first)) throwValueNotFound(first);
    throwKeyNotFound(first);
  }

  KeyedReader nested(std::string_view key) const;

  [[noreturn]] void throwKeyNotFound(std::string_view key) const;
  [[noreturn]] void throwValueNotFound(std::string_view key) const;
  [[noreturn]] void throwDataCorrupted(std::string_view key, std::string description) const;

 private:
  const Value* value_;
  CodingPath path_;
};

class KeyedWriter {
 public:
  explicit KeyedWriter(CodingPath path = {}) : path_(std::move(path)), out_(Value::object()) {}

  template <class T>
  KeyedWriter& required(std::string_view key, const T& value) {
    out_[std::string(key)] = Coder<T>::encode(value, childPath(path_, key));
    return *this;
  }

  template <class T>
  KeyedWriter& optional(std::string_view key, const std::optional<T>& value) {
    if (value) required(key, *value);
    return *this;
  }

  KeyedWriter& raw(std::string_view key, Value value) {
    out_[std::string(key)] = std::move(value);
    return *this;
  }

  const CodingPath& path() const { return path_; }
  Value take() { return std::move(out_); }

 private:
  CodingPath path_;
  Value out_;
};

// ---------------------------------------------------------------------------------------------
// Enumerations with payload: {"caseName": {payload}}.

// Returns the one key of `value` that names a case (other keys are not counted). Fails with a
// type mismatch "Invalid number of keys found, expected one." unless exactly one case key is there.
std::string singleCaseKey(const Value& value, const CodingPath& path, std::span<const std::string_view> caseNames);

inline std::string singleCaseKey(const Value& value, const CodingPath& path,
                                 std::initializer_list<std::string_view> caseNames) {
  return singleCaseKey(value, path, std::span<const std::string_view>(caseNames.begin(), caseNames.size()));
}

// The payload object of a case key; a case value that is not an object is a type mismatch.
KeyedReader casePayload(const Value& value, const CodingPath& path, std::string_view caseName);

// {"caseName": payload}; a case without payload gets an empty object.
Value caseObject(std::string_view caseName, Value payload = Value::object());

// ---------------------------------------------------------------------------------------------
// Text form.

// Parses a document; malformed text is a data-corrupted error "The given data was not valid JSON.".
Value parse(std::string_view text);
// The compact form: no spaces, keys in the order they were written.
std::string dump(const Value& value);
// The indented form for files people may read.
std::string dumpPretty(const Value& value);

}  // namespace Platform::Json
