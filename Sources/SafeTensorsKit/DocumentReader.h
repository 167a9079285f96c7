#pragma once
// Module-internal: strict reading of large JSON documents (safetensors headers, shard
// indexes). They are parsed into nlohmann's sorted `json`, whose member lookup stays
// logarithmic for tens of thousands of members, and every leaf goes through the coding rules
// of Platform::Json, so errors read the same as everywhere else.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Json/Json.h"

namespace SafeTensorsKit::DocumentReader {

using Document = nlohmann::json;

// Throws Platform::Json::DecodingError "The given data was not valid JSON.".
Document parse(std::span<const std::uint8_t> bytes);

// Fails with a type mismatch unless `value` is an object.
void requireObject(const Document& value, const Platform::Json::CodingPath& path);
// The member `key` of an object; missing is keyNotFound, null is valueNotFound.
const Document& required(const Document& object, std::string_view key, const Platform::Json::CodingPath& path);

std::string decodeString(const Document& value, const Platform::Json::CodingPath& path);
std::map<std::string, std::string> decodeStringMap(const Document& value, const Platform::Json::CodingPath& path);
std::vector<std::int64_t> decodeInt64Array(const Document& value, const Platform::Json::CodingPath& path);
std::vector<std::uint64_t> decodeUInt64Array(const Document& value, const Platform::Json::CodingPath& path);

}  // namespace SafeTensorsKit::DocumentReader
