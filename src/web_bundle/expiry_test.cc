/*
 * Tests the RFC 3339 reader and writer, then the manifest expiry check, each against a table of
 * inputs and expected outcomes. Every row runs under SCOPED_TRACE, so a failure names the input or
 * case that caused it. The first test also checks that formatting a time and parsing the text back
 * gives the same time. The second shows that expiry_error gives no text up to and including the
 * expiry time, and a text once the time has passed or when a required expiry is missing.
 */
#include "web_bundle/expiry.h"

#include <gtest/gtest.h>

namespace web_bundle {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

// Builds a UTC time point from a calendar date plus a time of day: at(2030, 1, 31, 12h) is noon of
// that day. The expected values in both tables come from here.
sys_seconds at(int y, unsigned m, unsigned d, std::chrono::seconds time = 0s) {
  return sys_days(std::chrono::year_month_day(std::chrono::year(y), std::chrono::month(m), std::chrono::day(d))) + time;
}

// As the table shows, a lowercase "t" or "z" is accepted and fractional seconds are dropped
// (".999" still gives 12:00:00). The offset is subtracted to reach UTC, so 12:00 at +01:00 is
// 11:00. Second 60 rolls over into the next minute, here into the next year.
TEST(Rfc3339, ReadsDateTimesWithTheirOffsetAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::optional<sys_seconds> want;
  };
  const Case cases[] = {
      {"2030-01-31T12:00:00Z", at(2030, 1, 31, 12h)},
      {"2030-01-31t12:00:00z", at(2030, 1, 31, 12h)},
      {"2030-01-31T12:00:00.999Z", at(2030, 1, 31, 12h)},
      {"2030-01-31T12:00:00+01:00", at(2030, 1, 31, 11h)},
      {"2030-01-31T00:30:00-01:00", at(2030, 1, 31, 1h + 30min)},
      {"2030-12-31T23:59:60Z", at(2031, 1, 1)},  // a leap second
      {"2028-02-29T00:00:00Z", at(2028, 2, 29)},
      {"2030-02-29T00:00:00Z", std::nullopt},
      {"2030-13-01T00:00:00Z", std::nullopt},
      {"2030-01-31T24:00:00Z", std::nullopt},
      {"2030-01-31T12:60:00Z", std::nullopt},
      {"2030-01-31T12:00:00", std::nullopt},
      {"2030-01-31 12:00:00Z", std::nullopt},
      {"2030-01-31T12:00:00.Z", std::nullopt},
      {"2030-01-31T12:00:00+0100", std::nullopt},
      {"2030-01-31T12:00:00+24:00", std::nullopt},
      {"2030-01-31T12:00:00Zjunk", std::nullopt},
      {"+2030-01-31T12:00:00Z", std::nullopt},
      {"2030-1-31T12:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_rfc3339(c.text);
    // Presence is compared first and the value only when both sides have one, so a refused input
    // whose expected value is nullopt is never dereferenced.
    EXPECT_EQ(got.has_value(), c.want.has_value());
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
  EXPECT_EQ(format_rfc3339(at(2030, 1, 31, 12h + 5min + 9s)), "2030-01-31T12:05:09Z");
  // Parsing the writer's own output must give back the same time.
  EXPECT_EQ(parse_rfc3339(format_rfc3339(at(2001, 9, 9, 1h))), at(2001, 9, 9, 1h));
}

TEST(ManifestExpiry, RefusesAManifestPastItsTimeOrWithoutOneWhenRequired) {
  const sys_seconds noon = at(2030, 1, 31, 12h);
  Manifest expiring;
  // Expiry carries both the text as written and its parsed time, and the error text quotes the
  // written form.
  expiring.expires = Expiry{"2030-01-31T12:00:00Z", noon};
  const Manifest open_ended;
  struct Case {
    const char* name;
    // A reference: each case borrows one of the two manifests above, which outlive the array.
    const Manifest& manifest;
    sys_seconds now;
    ExpiryRule rule;
    std::optional<std::string> error;
  };
  // "at its time" with Required has no error, so a manifest is refused only once now is strictly
  // after its expiry.
  const Case cases[] = {
      {"before its time", expiring, noon - 1s, ExpiryRule::Optional, std::nullopt},
      {"at its time", expiring, noon, ExpiryRule::Required, std::nullopt},
      {"past its time", expiring, noon + 1s, ExpiryRule::Optional, "manifest expired at 2030-01-31T12:00:00Z"},
      {"none, none required", open_ended, noon, ExpiryRule::Optional, std::nullopt},
      {"none, one required", open_ended, noon, ExpiryRule::Required,
       "manifest has no expiry date, which this app requires"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expiry_error(c.manifest, c.now, c.rule), c.error);
  }
}

}  // namespace
}  // namespace web_bundle
