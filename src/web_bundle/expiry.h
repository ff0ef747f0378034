// When a signed manifest stops being good: its `expires` time, read and
// written as RFC 3339, and the rule that refuses an expired manifest, so that
// an origin (or someone in front of it) cannot keep shells on an old build by
// replaying an old manifest for ever.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "web_bundle/records.h"

namespace web_bundle {

// Whether a manifest without `expires` is taken (the build setting
// ORNIX_MANIFEST_REQUIRE_EXPIRY).
enum class ExpiryRule : unsigned char { Optional, Required };

// An RFC 3339 date and time ("2025-06-01T12:00:00Z", a fraction and a numeric
// offset allowed), as a UTC time to the second (a fraction is dropped).
std::expected<std::chrono::sys_seconds, std::string> parse_rfc3339(std::string_view text);
// "YYYY-MM-DDTHH:MM:SSZ".
std::string format_rfc3339(std::chrono::sys_seconds time);

// "manifest expired at <expires>" once `now` is past the manifest's expiry;
// "manifest has no expiry date, which this app requires" for a manifest
// without one under ExpiryRule::Required; else nothing.
std::optional<std::string> expiry_error(const Manifest& manifest, std::chrono::sys_seconds now, ExpiryRule rule);

}  // namespace web_bundle
