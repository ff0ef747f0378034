/*
 * Decides which URLs the app may hand to the operating system and hands them over through the
 * app's opener. is_openable_externally guards native_open_external, which takes a URL as text,
 * while is_handed_off_on_navigation looks at a bare scheme. The two lists differ: sms is handed
 * off on navigation but refused by native_open_external.
 */
#include "shell/external_links.h"

#include <algorithm>
#include <array>

#include "framework/log.h"
#include "framework/try.h"
#include "shell/loggable.h"
#include "shell/native_log.h"

namespace shell {

bool is_openable_externally(const fw::Url& url) {
  static constexpr std::array<std::string_view, 4> kOpenable{"http", "https", "mailto", "tel"};
  return std::ranges::find(kOpenable, url.scheme()) != kOpenable.end();
}

bool is_handed_off_on_navigation(std::string_view scheme) {
  static constexpr std::array<std::string_view, 8> kHandedOff{"tel",     "sms",      "maps",      "mailto",
                                                              "msteams", "facetime", "itms-apps", "ms-outlook"};
  return std::ranges::find(kHandedOff, scheme) != kHandedOff.end();
}

void open_externally(fw::App& app, const fw::Url& url) {
  // The message is built only when Info logging is on. The callback keeps its own copy of the
  // loggable text because it may run after url is gone, and a failure there is only logged.
  if (fw::log::enabled(fw::log::Level::Info)) fw::log::info(kLogTarget, "opening externally: " + loggable(url));
  app.opener().open_url(url.str(), [what = loggable(url)](auto opened) {
    if (!opened) fw::log::error(kLogTarget, "could not open " + what + " externally: " + opened.error());
  });
}

std::expected<void, std::string> native_open_external(fw::App& app, std::string_view text) {
  const fw::Url url = ORNIX_TRY(fw::Url::parse(text));
  if (!is_openable_externally(url)) return std::unexpected("refusing to open " + url.scheme() + " URLs");
  open_externally(app, url);
  return {};
}

}  // namespace shell
