// Which addresses may leave the app window, and handing them to the system.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "framework/url.h"

namespace shell {

// http, https, mailto and tel.
bool is_openable_externally(const fw::Url& url);
// tel, sms, maps, mailto, msteams, facetime, itms-apps, ms-outlook.
bool is_handed_off_on_navigation(std::string_view scheme);

// Hands the URL to the default handler; failures are only logged.
void open_externally(fw::App& app, const fw::Url& url);

std::expected<void, std::string> native_open_external(fw::App& app, std::string_view url);

}  // namespace shell
