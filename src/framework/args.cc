/*
 * Implements the readers declared in args.h. Each public reader first calls find, which checks the
 * key against the command's declared params before it looks up the member. The reader then checks
 * the member's JSON type, size or range and returns either the value or a message built by error.
 * A missing key gives null or nullopt to optional readers and an error to required ones. When Args
 * wraps arguments the call owns, take_string moves the text out and erases the member, so later
 * reads of that key see it as missing.
 */
#include "framework/args.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "framework/try.h"

namespace fw {
namespace {

// This is 2^53 - 1 = 9007199254740991, the largest integer below which a double holds every
// integer exactly; id and optional_id cap their values here.
constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;

// Gives the wording for find's declaration-mismatch message, such as "reads the argument `rid` as
// an integer or null".
std::string_view type_name(Type type) {
  switch (type) {
    case Type::String:
      return "a string";
    case Type::Boolean:
      return "a boolean";
    case Type::Integer:
      return "an integer";
    case Type::Number:
      return "a number";
    case Type::Any:
      return "JSON";
  }
  // Reached only for a Type value outside the enumerators.
  return "JSON";
}

}  // namespace

std::string Args::error(std::string_view key, std::string_view reason) const {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + std::string(reason);
}

// The declaration is checked before the arguments, so an undeclared read fails even when the
// member is absent.
std::expected<const Json*, std::string> Args::find(std::string_view key, Type type, Presence presence) const {
  auto declared = std::ranges::find(params_, key, &Param::key);
  // For Type::Any the presence is not compared, so json works on a key declared either required or
  // optional.
  if (declared == params_.end() || declared->type != type || (type != Type::Any && declared->presence != presence)) {
    return std::unexpected("command `" + std::string(command_) + "` reads the argument `" + std::string(key) + "` as " +
                           std::string(type_name(type)) + (presence == Presence::Optional ? " or null" : "") +
                           ", which its declaration does not say");
  }
  // Arguments that are not an object read as every key missing; required readers then report the
  // missing key.
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

std::expected<void, std::string> Args::check_text(std::string_view key, const Json& v, std::size_t max_bytes,
                                                  Nul nul) const {
  if (!v.is_string()) return std::unexpected(error(key, "expected a string"));
  const auto& text = v.get_ref<const std::string&>();
  // The size is counted in bytes, so a multibyte UTF-8 character counts more than once; a size
  // equal to max_bytes passes.
  if (text.size() > max_bytes)
    return std::unexpected(error(key, "expected a string of at most " + std::to_string(max_bytes) + " bytes"));
  if (nul == Nul::Refuse && text.find('\0') != std::string::npos)
    return std::unexpected(error(key, "the string contains a NUL character"));
  return {};
}

std::expected<std::string, std::string> Args::checked_text(std::string_view key, const Json& v, std::size_t max_bytes,
                                                           Nul nul) const {
  // Checking before copying means an oversized string is refused without being copied.
  ORNIX_TRY(check_text(key, v, max_bytes, nul));
  return v.get<std::string>();
}

std::expected<const Json*, std::string> Args::json(std::string_view key) const {
  // A function-local static, so the pointer returned for a missing key stays valid after the call.
  static const Json kNull;
  const Json* v = ORNIX_TRY(find(key, Type::Any, Presence::Optional));
  return v != nullptr ? v : &kNull;
}

std::expected<std::optional<std::string>, std::string> Args::optional_string(std::string_view key,
                                                                             std::size_t max_bytes, Nul nul) const {
  const Json* v = ORNIX_TRY(find(key, Type::String, Presence::Optional));
  // An explicit null is read the same as an absent key.
  if (v == nullptr || v->is_null()) return std::nullopt;
  return checked_text(key, *v, max_bytes, nul);
}

std::expected<std::string, std::string> Args::string(std::string_view key, std::size_t max_bytes, Nul nul) const {
  const Json* v = ORNIX_TRY(find(key, Type::String, Presence::Required));
  // Here null is not treated as missing; it fails in check_text with "expected a string".
  if (v == nullptr) return std::unexpected(error(key, "command is missing the required key"));
  return checked_text(key, *v, max_bytes, nul);
}

std::expected<std::string, std::string> Args::take_string(std::string_view key, std::size_t max_bytes, Nul nul) const {
  if (owned_ == nullptr) return string(key, max_bytes, nul);
  const Json* v = ORNIX_TRY(find(key, Type::String, Presence::Required));
  if (v == nullptr) return std::unexpected(error(key, "command is missing the required key"));
  // The check runs on the unmoved value, so a rejected string stays in the arguments.
  ORNIX_TRY(check_text(key, *v, max_bytes, nul));
  // args_ and owned_ refer to the same object, so the member that find just returned is found here
  // too.
  auto member = owned_->find(key);
  std::string taken = std::move(member->get_ref<std::string&>());
  // Erasing after the move leaves no emptied string behind; the key then reads as missing.
  owned_->erase(member);
  return taken;
}

std::expected<std::optional<std::int64_t>, std::string> Args::read_integer(std::string_view key, std::int64_t min,
                                                                           std::int64_t max, Presence presence) const {
  const Json* v = ORNIX_TRY(find(key, Type::Integer, presence));
  // For a required key, null is not missing; it falls through to the range error.
  if (v == nullptr || (presence == Presence::Optional && v->is_null())) {
    if (presence == Presence::Optional) return std::nullopt;
    return std::unexpected(error(key, "command is missing the required key"));
  }
  const std::string range = "expected an integer from " + std::to_string(min) + " to " + std::to_string(max);
  if (v->is_number_unsigned()) {
    auto n = v->get<std::uint64_t>();
    // The comparison is done in unsigned space before any cast, so 2^63 is refused and does not
    // wrap; a negative max refuses every unsigned value.
    if (max < 0 || n > static_cast<std::uint64_t>(max)) return std::unexpected(error(key, range));
    auto signed_n = static_cast<std::int64_t>(n);
    // This matters when min is positive: n=3 with min=5 is refused.
    if (signed_n < min) return std::unexpected(error(key, range));
    return signed_n;
  }
  if (v->is_number_integer()) {
    auto n = v->get<std::int64_t>();
    if (n < min || n > max) return std::unexpected(error(key, range));
    return n;
  }
  // Floats such as 3.0 or 1e3, and non-numbers, end here.
  return std::unexpected(error(key, range));
}

std::expected<std::int64_t, std::string> Args::integer(std::string_view key, std::int64_t min, std::int64_t max) const {
  // The dereference is sound because a required read never yields nullopt.
  return *ORNIX_TRY(read_integer(key, min, max, Presence::Required));
}

std::expected<std::optional<std::int64_t>, std::string> Args::optional_integer(std::string_view key, std::int64_t min,
                                                                               std::int64_t max) const {
  return read_integer(key, min, max, Presence::Optional);
}

std::expected<std::optional<std::uint64_t>, std::string> Args::read_unsigned(std::string_view key, std::uint64_t max,
                                                                             Presence presence) const {
  const Json* v = ORNIX_TRY(find(key, Type::Integer, presence));
  if (v == nullptr) {
    if (presence == Presence::Optional) return std::nullopt;
    return std::unexpected(error(key, "command is missing the required key"));
  }
  if (presence == Presence::Optional && v->is_null()) return std::nullopt;
  if (!is_unsigned_integer(*v) || v->get<std::uint64_t>() > max)
    return std::unexpected(error(key, "expected an unsigned integer"));
  return v->get<std::uint64_t>();
}

std::expected<std::uint64_t, std::string> Args::u64(std::string_view key) const {
  return *ORNIX_TRY(read_unsigned(key, std::numeric_limits<std::uint64_t>::max(), Presence::Required));
}

std::expected<std::uint64_t, std::string> Args::id(std::string_view key) const {
  // With this cap, 2^53 itself is refused.
  return *ORNIX_TRY(read_unsigned(key, kMaxSafeInteger, Presence::Required));
}

std::expected<std::optional<std::uint64_t>, std::string> Args::optional_id(std::string_view key) const {
  return read_unsigned(key, kMaxSafeInteger, Presence::Optional);
}

std::expected<double, std::string> Args::number(std::string_view key, double min, double max) const {
  const Json* v = ORNIX_TRY(find(key, Type::Number, Presence::Required));
  if (v == nullptr) return std::unexpected(error(key, "command is missing the required key"));
  // is_number accepts integers too, so 5 reads as 5.0.
  if (!v->is_number()) return std::unexpected(error(key, "expected a number"));
  double d = v->get<double>();
  // Comparisons with NaN are false, so without isfinite a NaN would pass the range check.
  if (!std::isfinite(d) || d < min || d > max) {
    char range[96];
    // %g keeps six significant digits, so a bound of 1234567 shows as 1.23457e+06.
    std::snprintf(range, sizeof range, "expected a number from %g to %g", min, max);
    return std::unexpected(error(key, range));
  }
  return d;
}

std::expected<std::optional<bool>, std::string> Args::optional_boolean(std::string_view key) const {
  const Json* v = ORNIX_TRY(find(key, Type::Boolean, Presence::Optional));
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) return std::unexpected(error(key, "expected a boolean"));
  return v->get<bool>();
}

std::expected<bool, std::string> Args::boolean(std::string_view key) const {
  const Json* v = ORNIX_TRY(find(key, Type::Boolean, Presence::Required));
  if (v == nullptr) return std::unexpected(error(key, "command is missing the required key"));
  if (!v->is_boolean()) return std::unexpected(error(key, "expected a boolean"));
  return v->get<bool>();
}

}  // namespace fw
