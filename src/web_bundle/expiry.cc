/*
 * Parses and formats RFC 3339 timestamps and decides whether a manifest's expiry refuses it.
 * parse_rfc3339 reads the fixed-position fields with the local helpers `digits` and `is`, checks
 * calendar and clock ranges, skips an optional fraction, applies the zone offset and requires the
 * text to end there. format_rfc3339 writes a time back in UTC with a trailing Z, and expiry_error
 * compares `now` with the already-parsed `manifest.expires->at`.
 */
#include "web_bundle/expiry.h"

#include <cstdio>

namespace web_bundle {
namespace {

// `count` decimal digits at `at`, or none.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  // The bounds check comes first, so short text fails instead of reading past its end.
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    // At most four digits are read, so the value stays at or below 9999.
    value = value * 10 + (c - '0');
  }
  return value;
}

bool is(std::string_view text, std::size_t at, char c) { return at < text.size() && text[at] == c; }

}  // namespace

std::expected<std::chrono::sys_seconds, std::string> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  // The text may come from anyone: a long one is shown in part.
  constexpr std::size_t kShown = 40;
  const std::string shown = text.size() > kShown ? std::string(text.substr(0, kShown)) + "..." : std::string(text);
  const std::string wanted = "`" + shown + "` is not an RFC 3339 date and time (such as 2030-01-31T12:00:00Z)";
  // YYYY-MM-DDTHH:MM:SS
  auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || !is(text, 4, '-') || !is(text, 7, '-') ||
      !(is(text, 10, 'T') || is(text, 10, 't')) || !is(text, 13, ':') || !is(text, 16, ':'))
    return std::unexpected(wanted);
  const year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                            std::chrono::day(static_cast<unsigned>(*day))};
  // `date.ok()` rejects days like 2030-02-30; a second of 60 passes for leap seconds.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::unexpected(wanted);

  std::size_t at = 19;
  if (is(text, at, '.')) {
    // Fraction digits are only skipped and then dropped; a dot with no digit after it fails.
    const std::size_t first = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == first) return std::unexpected(wanted);
  }
  seconds offset{0};
  if (is(text, at, 'Z') || is(text, at, 'z')) {
    ++at;
  } else if (is(text, at, '+') || is(text, at, '-')) {
    auto off_hour = digits(text, at + 1, 2), off_minute = digits(text, at + 4, 2);
    if (!off_hour || !off_minute || !is(text, at + 3, ':') || *off_hour > 23 || *off_minute > 59)
      return std::unexpected(wanted);
    // With "+05:30", offset is 19800 s and is subtracted, so 12:00+05:30 becomes 06:30 UTC; with a
    // '-' sign the offset is added instead.
    offset = hours(*off_hour) + minutes(*off_minute);
    if (text[at] == '-') offset = -offset;
    at += 6;
  } else {
    return std::unexpected(wanted);
  }
  // Any text after the zone makes the whole string fail.
  if (at != text.size()) return std::unexpected(wanted);
  // A leap second counts as the first second of the next minute.
  return sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) - offset;
}

std::string format_rfc3339(std::chrono::sys_seconds time) {
  using namespace std::chrono;
  // `floor` rounds toward earlier days even before 1970, so `time - day` is never negative.
  const auto day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss clock(time - day);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return buf;
}

std::optional<std::string> expiry_error(const Manifest& manifest, std::chrono::sys_seconds now, ExpiryRule rule) {
  if (!manifest.expires) {
    if (rule == ExpiryRule::Required) return "manifest has no expiry date, which this app requires";
    return std::nullopt;
  }
  // A `now` equal to the expiry still passes; the error quotes the manifest's own text.
  if (now > manifest.expires->at) return "manifest expired at " + manifest.expires->text;
  return std::nullopt;
}

}  // namespace web_bundle
