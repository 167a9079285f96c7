#include "Platform/Json/Json.h"

#include <cmath>
#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace Platform::Json {

CodingPath childPath(const CodingPath& parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  std::string out = parent;
  out.push_back('.');
  out.append(key);
  return out;
}

CodingPath indexPath(const CodingPath& parent, std::size_t index) {
  return parent + "[" + std::to_string(index) + "]";
}

DecodingError::DecodingError(Kind kind, CodingPath codingPath, std::string debugDescription)
    : Platform::Error(std::move(debugDescription)), kind_(kind), codingPath_(std::move(codingPath)) {}

std::string DecodingError::fullDescription() const {
  if (codingPath_.empty()) return message();
  return message() + " (at " + codingPath_ + ")";
}

EncodingError::EncodingError(CodingPath codingPath, std::string debugDescription)
    : Platform::Error(std::move(debugDescription)), codingPath_(std::move(codingPath)) {}

std::string describeType(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::object: return "a dictionary";
    case Value::value_t::array: return "an array";
    case Value::value_t::string: return "a string";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    default: return "an unsupported value";
  }
}

void throwTypeMismatch(const CodingPath& path, std::string_view expected, const Value& found) {
  if (found.is_null()) {
    throw DecodingError(DecodingError::Kind::valueNotFound, path,
                        "Expected " + std::string(expected) + " value but found null instead.");
  }
  throw DecodingError(DecodingError::Kind::typeMismatch, path,
                      "Expected to decode " + std::string(expected) + " but found " + describeType(found) +
                          " instead.");
}

void throwDataCorrupted(const CodingPath& path, std::string description) {
  throw DecodingError(DecodingError::Kind::dataCorrupted, path, std::move(description));
}

namespace {

std::string numberText(const Value& v) { return v.dump(); }

[[noreturn]] void throwDoesNotFit(const CodingPath& p, const Value& v, std::string_view typeName) {
  throwDataCorrupted(p, "Parsed JSON number <" + numberText(v) + "> does not fit in " + std::string(typeName) + ".");
}

}  // namespace

bool Coder<bool>::decode(const Value& v, const CodingPath& p) {
  if (!v.is_boolean()) throwTypeMismatch(p, "Bool", v);
  return v.get<bool>();
}

std::string Coder<std::string>::decode(const Value& v, const CodingPath& p) {
  if (!v.is_string()) throwTypeMismatch(p, "String", v);
  return v.get<std::string>();
}

std::int64_t decodeSigned(const Value& v, const CodingPath& p, std::int64_t min, std::int64_t max,
                          std::string_view typeName) {
  switch (v.type()) {
    case Value::value_t::number_integer: {
      std::int64_t x = v.get<std::int64_t>();
      if (x < min || x > max) throwDoesNotFit(p, v, typeName);
      return x;
    }
    case Value::value_t::number_unsigned: {
      std::uint64_t x = v.get<std::uint64_t>();
      if (x > static_cast<std::uint64_t>(max)) throwDoesNotFit(p, v, typeName);
      return static_cast<std::int64_t>(x);
    }
    case Value::value_t::number_float: {
      double d = v.get<double>();
      // An integral float such as 3.0 or 1e3 reads as its integer; 1.5 or 2^63 does not fit.
      if (!std::isfinite(d) || std::trunc(d) != d || d < static_cast<double>(min) ||
          d >= -static_cast<double>(min) || d > static_cast<double>(max)) {
        throwDoesNotFit(p, v, typeName);
      }
      return static_cast<std::int64_t>(d);
    }
    default: throwTypeMismatch(p, typeName, v);
  }
}

std::uint64_t decodeUnsigned(const Value& v, const CodingPath& p, std::uint64_t max, std::string_view typeName) {
  switch (v.type()) {
    case Value::value_t::number_integer: {
      std::int64_t x = v.get<std::int64_t>();
      if (x < 0 || static_cast<std::uint64_t>(x) > max) throwDoesNotFit(p, v, typeName);
      return static_cast<std::uint64_t>(x);
    }
    case Value::value_t::number_unsigned: {
      std::uint64_t x = v.get<std::uint64_t>();
      if (x > max) throwDoesNotFit(p, v, typeName);
      return x;
    }
    case Value::value_t::number_float: {
      double d = v.get<double>();
      // 2^64 and above cannot be held; max + 1 as a double is exact for both 32 and 64 bits.
      double limit = static_cast<double>(max) + 1.0;
      if (!std::isfinite(d) || std::trunc(d) != d || d < 0 || d >= limit) throwDoesNotFit(p, v, typeName);
      return static_cast<std::uint64_t>(d);
    }
    default: throwTypeMismatch(p, typeName, v);
  }
}

double decodeDouble(const Value& v, const CodingPath& p) {
  switch (v.type()) {
    case Value::value_t::number_integer: return static_cast<double>(v.get<std::int64_t>());
    case Value::value_t::number_unsigned: return static_cast<double>(v.get<std::uint64_t>());
    case Value::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) throwDoesNotFit(p, v, "Double");
      return d;
    }
    default: throwTypeMismatch(p, "Double", v);
  }
}

Value encodeDouble(double d, const CodingPath& p) {
  if (!std::isfinite(d)) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", d);
    throw EncodingError(p, std::string("Unable to encode ") + text + " directly in JSON.");
  }
  return Value(d);
}

float Coder<float>::decode(const Value& v, const CodingPath& p) {
  double d = decodeDouble(v, p);
  // From this magnitude on, rounding to float gives infinity.
  constexpr double overflowThreshold = 0x1.ffffffp+127;
  if (std::fabs(d) >= overflowThreshold) throwDoesNotFit(p, v, "Float");
  return static_cast<float>(d);
}

Value Coder<float>::encode(float f, const CodingPath& p) {
  if (!std::isfinite(f)) return encodeDouble(static_cast<double>(f), p);
  char text[32];
  auto result = std::to_chars(text, text + sizeof text, f);
  // Decimal -> double -> float rounds correctly here (53 >= 2 x 24 + 2 bits), so the float survives.
  return Value(std::strtod(std::string(text, result.ptr).c_str(), nullptr));
}

Platform::UUID Coder<Platform::UUID>::decode(const Value& v, const CodingPath& p) {
  std::string text = Coder<std::string>::decode(v, p);
  auto id = Platform::UUID::parse(text);
  if (!id) throwDataCorrupted(p, "Attempted to decode UUID from invalid UUID string.");
  return *id;
}

KeyedReader::KeyedReader(const Value& value, CodingPath path) : value_(&value), path_(std::move(path)) {
  if (!value.is_object()) throwTypeMismatch(path_, "a dictionary", value);
}

const Value* KeyedReader::find(std::string_view key) const {
  auto it = value_->find(key);
  if (it == value_->end()) return nullptr;
  return &*it;
}

bool KeyedReader::containsKey(std::string_view key) const { return find(key) != nullptr; }

bool KeyedReader::has(std::string_view key) const {
  const Value* v = find(key);
  return v != nullptr && !v->is_null();
}

KeyedReader KeyedReader::nested(std::string_view key) const {
  const Value* v = find(key);
  if (v == nullptr) throwKeyNotFound(key);
  return KeyedReader(*v, pathOf(key));
}

void KeyedReader::throwKeyNotFound(std::string_view key) const {
  throw DecodingError(DecodingError::Kind::keyNotFound, pathOf(key),
                      "No value associated with key \"" + std::string(key) + "\".");
}

void KeyedReader::throwValueNotFound(std::string_view key) const {
  throw DecodingError(DecodingError::Kind::valueNotFound, pathOf(key),
                      "Expected a value for key \"" + std::string(key) + "\" but found null instead.");
}

void KeyedReader::throwDataCorrupted(std::string_view key, std::string description) const {
  Platform::Json::throwDataCorrupted(pathOf(key), std::move(description));
}

std::string singleCaseKey(const Value& value, const CodingPath& path, std::span<const std::string_view> caseNames) {
  if (!value.is_object()) throwTypeMismatch(path, "a dictionary", value);
  std::string found;
  int count = 0;
  for (auto it = value.begin(); it != value.end(); ++it) {
    for (std::string_view name : caseNames) {
      if (it.key() == name) {
        ++count;
        found = it.key();
        break;
      }
    }
  }
  if (count != 1) {
    throw DecodingError(DecodingError::Kind::typeMismatch, path, std::string(invalidNumberOfKeys));
  }
  return found;
}

KeyedReader casePayload(const Value& value, const CodingPath& path, std::string_view caseName) {
  KeyedReader outer(value, path);
  return outer.nested(caseName);
}

Value caseObject(std::string_view caseName, Value payload) {
  Value out = Value::object();
  out[std::string(caseName)] = std::move(payload);
  return out;
}

Value parse(std::string_view text) {
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception&) {
    // Besides syntax errors the parser also throws for numbers beyond double range (1e400).
    throwDataCorrupted({}, "The given data was not valid JSON.");
  }
}

namespace {

std::string dumpWithIndent(const Value& value, int indent) {
  try {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::type_error&) {
    throw EncodingError({}, "Unable to encode a string that is not valid UTF-8.");
  }
}

}  // namespace

std::string dump(const Value& value) { return dumpWithIndent(value, -1); }

std::string dumpPretty(const Value& value) { return dumpWithIndent(value, 2); }

}  // namespace Platform::Json
