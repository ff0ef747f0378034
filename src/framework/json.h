// JSON reading with the checks that records and commands need: duplicate keys
// are an error, and error texts are one readable line.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace fw {

using Json = nlohmann::json;
// Keeps members in insertion order, for objects whose member order is fixed.
using OrderedJson = nlohmann::ordered_json;

enum class DuplicateKeys : unsigned char { Allow, Reject };

// Parses a whole text; only white space may follow the value.
std::expected<Json, std::string> parse_json(std::string_view text,
                                            DuplicateKeys duplicates = DuplicateKeys::Reject);

// The message of a nlohmann exception without its "[json.exception...] " prefix.
std::string json_error_text(const std::exception& error);

// A JSON number written as a non-negative integer (no sign, fraction or exponent).
bool is_unsigned_integer(const Json& value);

}  // namespace fw
