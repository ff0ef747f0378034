#include "framework/json.h"

#include <set>
#include <vector>

namespace fw {

std::string json_error_text(const std::exception& error) {
  std::string_view what = error.what();
  if (what.starts_with("[json.exception.")) {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

std::expected<Json, std::string> parse_json(std::string_view text, DuplicateKeys duplicates) {
  std::vector<std::set<std::string>> keys;
  std::string duplicate;
  auto callback = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    if (duplicates == DuplicateKeys::Allow) return true;
    switch (event) {
      case Json::parse_event_t::object_start: keys.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second && duplicate.empty())
          duplicate = parsed.get<std::string>();
        break;
      default: break;
    }
    return true;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true);
    if (!duplicate.empty()) return std::unexpected("duplicate field `" + duplicate + "`");
    return value;
  } catch (const Json::exception& e) {
    return std::unexpected(json_error_text(e));
  }
}

bool is_unsigned_integer(const Json& value) { return value.is_number_unsigned(); }

}  // namespace fw
