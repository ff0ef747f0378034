// JSON reading with the checks that records and commands need: duplicate keys
// are an error, and error texts are one readable line.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace fw {

using Json = nlohmann::json;
// Keeps members in insertion order, for objects whose member order is fixed.
using OrderedJson = nlohmann::ordered_json;

enum class DuplicateKeys : unsigned char { Allow, Reject };

// Arrays and objects nest at most this deep in a parsed value: copying,
// comparing or printing a value recurses once per level.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Parses a whole text; only white space may follow the value, and no NUL
// byte may appear anywhere. A text nested deeper than kMaxJsonDepth fails
// with "nested deeper than 64 levels". Error texts are at most a few hundred
// bytes, however long the text they quote.
std::expected<Json, std::string> parse_json(std::string_view text, DuplicateKeys duplicates = DuplicateKeys::Reject);

// Whether arrays and objects in a JSON text nest deeper than `limit`; a cheap
// scan that needs no valid JSON.
bool nested_deeper_than(std::string_view text, std::size_t limit);

// Whether a JSON text may hold more than `limit` values, keys included; a
// cheap scan that needs no valid JSON, never counts fewer than a parser
// makes, and counts exactly as many for a valid text. A parsed value costs tens of bytes while its text may cost two
// ("0,"), so this bounds the memory a text becomes.
bool holds_more_values_than(std::string_view text, std::size_t limit);

// The text with every \u escape of an unpaired UTF-16 surrogate replaced by
// \uFFFD, as browsers do when they decode such text; everything else is kept.
std::string replace_lone_surrogates(std::string_view text);

// The message of a nlohmann exception without its "[json.exception...] " prefix.
std::string json_error_text(const std::exception& error);

// A JSON number written as a non-negative integer (no sign, fraction or exponent).
bool is_unsigned_integer(const Json& value);

}  // namespace fw
