#include "SafeTensorsKit/DocumentReader.h"
#include "Platform/Json/Json.h"

#include <limits>

namespace SafeTensorsKit::DocumentReader {

namespace {

using Platform::Json::CodingPath;
using Platform::Json::DecodingError;
using Platform::Json::Value;

// A leaf as a coding value; containers become empty ones of their kind, which is all an
// error message needs of them (and copying them could recurse without bound).
Value shallow(const Document& value) {
  switch (value.type()) {
    case Document::value_t::null: return Value();
    case Document::value_t::boolean: return Value(value.get<bool>());
    case Document::value_t::number_integer: return Value(value.get<std::int64_t>());
    case Document::value_t::number_unsigned: return Value(value.get<std::uint64_t>());
    case Document::value_t::number_float: return Value(value.get<double>());
    case Document::value_t::string: return Value(value.get_ref<const std::string&>());
    case Document::value_t::array: return Value::array();
    default: return Value::object();
  }
}

void requireArray(const Document& value, const CodingPath& path) {
  if (!value.is_array()) Platform::Json::throwTypeMismatch(path, "an array", shallow(value));
}

}  // namespace

Document parse(std::span<const std::uint8_t> bytes) {
  try {
    return Document::parse(bytes.begin(), bytes.end());
  } catch (const nlohmann::json::exception&) {
    // Syntax errors, and numbers beyond the range of a double (out_of_range), which the
    // parser cannot hold and reports as a different exception.
    Platform::Json::throwDataCorrupted({}, "The given data was not valid JSON.");
  }
}

void requireObject(const Document& value, const CodingPath& path) {
  if (!value.is_object()) Platform::Json::throwTypeMismatch(path, "a dictionary", shallow(value));
}

const Document& required(const Document& object, std::string_view key, const CodingPath& path) {
  auto it = object.find(key);
  const CodingPath memberPath = Platform::Json::childPath(path, key);
  if (it == object.end()) {
    throw DecodingError(DecodingError::Kind::keyNotFound, memberPath,
                        "No value associated with key \"" + std::string(key) + "\".");
  }
  if (it->is_null()) {
    throw DecodingError(DecodingError::Kind::valueNotFound, memberPath,
                        "Expected a value for key \"" + std::string(key) + "\" but found null instead.");
  }
  return *it;
}

std::string decodeString(const Document& value, const CodingPath& path) {
  return Platform::Json::decode<std::string>(shallow(value), path);
}

std::map<std::string, std::string> decodeStringMap(const Document& value, const CodingPath& path) {
  requireObject(value, path);
  std::map<std::string, std::string> out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    out.emplace(it.key(), decodeString(it.value(), Platform::Json::childPath(path, it.key())));
  }
  return out;
}

std::vector<std::int64_t> decodeInt64Array(const Document& value, const CodingPath& path) {
  requireArray(value, path);
  std::vector<std::int64_t> out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    out.push_back(Platform::Json::decode<std::int64_t>(shallow(value[i]), Platform::Json::indexPath(path, i)));
  }
  return out;
}

std::vector<std::uint64_t> decodeUInt64Array(const Document& value, const CodingPath& path) {
  requireArray(value, path);
  std::vector<std::uint64_t> out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    out.push_back(Platform::Json::decode<std::uint64_t>(shallow(value[i]), Platform::Json::indexPath(path, i)));
  }
  return out;
}

}  // namespace SafeTensorsKit::DocumentReader
