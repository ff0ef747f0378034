#include "framework/json.h"

#include <algorithm>
#include <set>
#include <vector>

#include "framework/utf8.h"

namespace fw {

namespace {

// Parser messages quote the text they stopped at, which a caller decides:
// a 20 MB number would come back as a 20 MB message, and be logged and
// answered in full.
constexpr std::size_t kMaxMessageBytes = 200;

}  // namespace

std::string json_error_text(const std::exception& error) {
  std::string_view what = error.what();
  if (what.starts_with("[json.exception.")) {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return shortened(what, kMaxMessageBytes);
}

namespace {

// Whether `stop` says so for any character of a JSON text outside its
// strings, or for the quote that opens one.
template <typename Stop>
bool any_outside_strings(std::string_view text, Stop stop) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    if (stop(c)) return true;
  }
  return false;
}

}  // namespace

bool nested_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  return any_outside_strings(text, [&](char c) {
    if (c == '[' || c == '{') return ++depth > limit;
    if ((c == ']' || c == '}') && depth > 0) --depth;
    return false;
  });
}

bool holds_more_values_than(std::string_view text, std::size_t limit) {
  // Every value or key after the first follows a comma, a colon or the
  // opening bracket of a container that is not empty; counting those (and
  // one for the first) is exact for valid JSON and an upper bound otherwise.
  std::size_t count = 1;
  bool opened = false;  // the last character outside white space opened a container
  auto counts = [&](char c) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return false;
    const bool first_inside = opened && c != ']' && c != '}';
    opened = c == '[' || c == '{';
    return (first_inside || c == ',' || c == ':') && ++count > limit;
  };
  return any_outside_strings(text, counts);
}

namespace {

// The value of the \u escape at `at` (which points at the backslash), or -1.
long escape_value(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long value = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const char c = text[k];
    int digit = 0;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return -1;
    value = value * 16 + digit;
  }
  return value;
}

bool is_high_surrogate(long v) { return v >= 0xD800 && v <= 0xDBFF; }
bool is_low_surrogate(long v) { return v >= 0xDC00 && v <= 0xDFFF; }

}  // namespace

std::string replace_lone_surrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
    } else if (c == '\\') {
      const long value = escape_value(text, i);
      if (is_high_surrogate(value) && is_low_surrogate(escape_value(text, i + 6))) {
        out.append(text.substr(i, 12));
        i += 12;
        continue;
      }
      if (is_high_surrogate(value) || is_low_surrogate(value)) {
        out += "\\uFFFD";
        i += 6;
        continue;
      }
      // Any other escape is two characters, or a \u escape copied as it is.
      out.append(text.substr(i, std::min<std::size_t>(2, text.size() - i)));
      i += 2;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

std::expected<Json, std::string> parse_json(std::string_view text, DuplicateKeys duplicates) {
  // The parser stops at a NUL as at the end of the text, so whatever follows
  // one would pass unread; JSON never holds one raw.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return std::unexpected("a NUL byte at offset " + std::to_string(nul));
  if (nested_deeper_than(text, kMaxJsonDepth))
    return std::unexpected("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  std::vector<std::set<std::string>> keys;
  std::string duplicate;
  auto callback = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    if (duplicates == DuplicateKeys::Allow) return true;
    switch (event) {
      case Json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second && duplicate.empty())
          duplicate = parsed.get<std::string>();
        break;
      default:
        break;
    }
    return true;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true);
    if (!duplicate.empty()) return std::unexpected(shortened("duplicate field `" + duplicate + "`", kMaxMessageBytes));
    return value;
  } catch (const Json::exception& e) {
    return std::unexpected(json_error_text(e));
  }
}

bool is_unsigned_integer(const Json& value) { return value.is_number_unsigned(); }

}  // namespace fw
