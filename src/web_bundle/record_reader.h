// Reading JSON records strictly: one object per text, listed keys at most
// once, integers in range, and an error text naming the field otherwise.
// Shared by the readers of every record the store keeps or fetches.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/json.h"
#include "framework/try.h"

namespace web_bundle::record {

using fw::Json;

std::string type_name(const Json& v);
// "invalid type: <type> for field `<key>`, expected <expected>"
std::string invalid(std::string_view key, const Json& v, std::string_view expected);

// Keys that occur more than once in one object, each named by the keys that
// lead to it from the top ("[]" stands for an array element).
using KeyPath = std::vector<std::string>;
using Duplicates = std::set<KeyPath>;

// Reading one object's members: each getter answers the member's value or the
// text that makes the whole record unreadable. Only a member that the record
// lists may not occur twice; the rest of the object is never looked at.
class Fields {
 public:
  Fields(const Json& object, const Duplicates& duplicates, KeyPath path = {})
      : object_(object), duplicates_(duplicates), path_(std::move(path)) {}

  // The member, nullptr when absent, or the error for a listed key given twice.
  std::expected<const Json*, std::string> find(std::string_view key) const {
    if (!duplicates_.empty()) {
      KeyPath at = path_;
      at.emplace_back(key);
      if (duplicates_.contains(at)) return std::unexpected("duplicate field `" + std::string(key) + "`");
    }
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }
  // The members of a listed nested object.
  Fields nested(std::string_view key, const Json& object) const {
    KeyPath at = path_;
    at.emplace_back(key);
    return Fields(object, duplicates_, std::move(at));
  }

  std::expected<std::uint64_t, std::string> u64(std::string_view key, const Json& v) const {
    if (!v.is_number_unsigned()) return std::unexpected(invalid(key, v, "u64"));
    return v.get<std::uint64_t>();
  }
  std::expected<std::uint32_t, std::string> u32(std::string_view key, const Json& v) const {
    if (!v.is_number_unsigned()) return std::unexpected(invalid(key, v, "u32"));
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected("invalid value: integer `" + std::to_string(n) + "` for field `" + std::string(key) +
                             "`, expected u32");
    return static_cast<std::uint32_t>(n);
  }
  std::expected<std::string, std::string> string(std::string_view key, const Json& v) const {
    if (!v.is_string()) return std::unexpected(invalid(key, v, "a string"));
    return v.get<std::string>();
  }

  template <typename T, typename Getter>
  std::expected<T, std::string> required(std::string_view key, Getter get) const {
    const Json* v = ORNIX_TRY(find(key));
    if (v == nullptr) return std::unexpected("missing field `" + std::string(key) + "`");
    return get(key, *v);
  }

  // Absent and null both mean none.
  std::expected<std::optional<std::uint64_t>, std::string> optional_u64(std::string_view key) const {
    const Json* v = ORNIX_TRY(find(key));
    if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>{};
    return std::optional<std::uint64_t>(ORNIX_TRY(u64(key, *v)));
  }

 private:
  const Json& object_;
  const Duplicates& duplicates_;
  KeyPath path_;
};

// A parsed record object and where keys were repeated in it.
struct Parsed {
  Json json;
  Duplicates duplicates;
};

// The object of a whole text (white space only after it), with the keys that
// repeat in it; "expected struct <record>" when the text holds no object.
std::expected<Parsed, std::string> parse_object(std::string_view text, std::string_view record);

}  // namespace web_bundle::record
