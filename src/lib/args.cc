/*
 * Reads typed members of one command's JSON object and never converts between JSON types. Each
 * reader looks the key up with member and returns the value, the missing-key text, or a type
 * error. The type error says what was found through describe_type and what was expected. Every
 * error is built by error, so it reads "invalid args `key` for command `cmd`: reason".
 */
#include "lib/args.h"

namespace lib {

// Strings are shown through dump(), so they keep their JSON quotes. Signed and unsigned integers
// both read as "integer": -1 gives "integer `-1`".
std::string describe_type(const fw::Json& value) {
  switch (value.type()) {
    case fw::Json::value_t::null: return "null";
    case fw::Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case fw::Json::value_t::string: return "string " + value.dump();
    case fw::Json::value_t::number_integer:
    case fw::Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case fw::Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case fw::Json::value_t::object: return "map";
    case fw::Json::value_t::array: return "sequence";
    default: return "value";
  }
}

// When the stored value is not an object, every key counts as absent, so the readers report a
// missing key rather than a type error.
const fw::Json* Args::member(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(std::string(key));
  return it == object_.end() ? nullptr : &*it;
}

std::string Args::error(std::string_view key, std::string_view reason) const {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " +
         std::string(reason);
}

// The reason names the command and the key again, so the text still identifies both when only the
// reason part is shown.
std::string Args::missing(std::string_view key) const {
  return error(key, "command " + std::string(command_) + " missing required key " + std::string(key));
}

std::expected<std::string, std::string> Args::string(std::string_view key) const {
  const auto* v = member(key);
  if (v == nullptr) return std::unexpected(missing(key));
  if (!v->is_string()) return std::unexpected(error(key, "invalid type: " + describe_type(*v) + ", expected a string"));
  return v->get<std::string>();
}

std::expected<bool, std::string> Args::boolean(std::string_view key) const {
  const auto* v = member(key);
  if (v == nullptr) return std::unexpected(missing(key));
  if (!v->is_boolean()) return std::unexpected(error(key, "invalid type: " + describe_type(*v) + ", expected a boolean"));
  return v->get<bool>();
}

// Only an unsigned JSON number passes, so -1 (signed) and 3.0 or 1e3 (floating point) are refused.
// As the tests show, "0" and "1" parse as unsigned.
std::expected<std::uint64_t, std::string> Args::u64(std::string_view key) const {
  const auto* v = member(key);
  if (v == nullptr) return std::unexpected(missing(key));
  if (!v->is_number_unsigned())
    return std::unexpected(error(key, "invalid type: " + describe_type(*v) + ", expected u64"));
  return v->get<std::uint64_t>();
}

// An absent key and an explicit null both give an empty optional. Only a present member of another
// type is an error.
std::expected<std::optional<std::string>, std::string> Args::optional_string(std::string_view key) const {
  const auto* v = member(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string())
    return std::unexpected(error(key, "invalid type: " + describe_type(*v) + ", expected a string or null"));
  return std::optional<std::string>(v->get<std::string>());
}

// Each segment must be [start, red, green, blue]. start may be any JSON number, including negative
// or fractional ones, while each colour must be an unsigned integer no greater than 255. An empty
// array gives an empty edge.
std::expected<shell::Edge, std::string> Args::edge(std::string_view key) const {
  const auto* v = member(key);
  if (v == nullptr) return std::unexpected(missing(key));
  if (!v->is_array()) return std::unexpected(error(key, "invalid type: " + describe_type(*v) + ", expected a sequence"));
  shell::Edge edge;
  edge.reserve(v->size());
  for (const auto& segment : *v) {
    // The size is checked first so that segment[1] to segment[3] are only read when they exist.
    if (!segment.is_array() || segment.size() != 4)
      return std::unexpected(error(key, "each segment must be an array of four numbers [start, red, green, blue]"));
    if (!segment[0].is_number()) return std::unexpected(error(key, "segment start must be a number"));
    shell::Segment s{.start = segment[0].get<double>()};
    // Pointers to the three channels let one loop fill red, green and blue in order from segment
    // positions 1, 2 and 3.
    std::uint8_t* channels[3] = {&s.red, &s.green, &s.blue};
    for (std::size_t i = 0; i < 3; ++i) {
      const auto& c = segment[i + 1];
      // 256 passes the type test but fails the range test, while 1.5 and -1 fail the type test.
      // The message quotes the value through dump().
      if (!c.is_number_unsigned() || c.get<std::uint64_t>() > 255)
        return std::unexpected(error(key, "colour components must be integers from 0 to 255, found " + c.dump()));
      *channels[i] = static_cast<std::uint8_t>(c.get<std::uint64_t>());
    }
    edge.push_back(s);
  }
  return edge;
}

}  // namespace lib
