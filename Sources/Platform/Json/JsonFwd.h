#pragma once
// The names a record's header needs to declare its `fromJson`/`toJson`, without the JSON library
// itself: the definitions include Json.h.
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace Platform::Json {

using Value = nlohmann::ordered_json;

// Where a value sits inside a document, for error messages: "request.route.goodHigh[0]".
using CodingPath = std::string;

// Reads and writes one type under the coding rules (see Json.h).
template <class T, class Enable = void>
struct Coder;

}  // namespace Platform::Json
