/*
 * Creates the main window and the hooks that decide where its navigations go. One WindowRules
 * value is copied into the navigation, page-load and new-window hooks, and every copy shares the
 * same LastInAppUrl through its shared_ptr. The page-load hook finds the window through a weak_ptr
 * cell that is filled only after create_window returns, and it also tells PageEvents whether the
 * page is on kAppScheme. When KeptSettings is present, it restores the window's last size and
 * records later changes.
 */
#include "shell/main_window.h"

#include <algorithm>

#include "framework/log.h"
#include "framework/try.h"
#include "framework/url.h"
#include "shell/downloads.h"
#include "shell/external_links.h"
#include "shell/kept_settings.h"
#include "shell/native_log.h"
#include "shell/page_events.h"

namespace shell {

// The rules decide on the scheme, which can be read from any text; only what
// leaves the window must parse as a whole, and it leaves in its parsed form.
bool is_in_app(std::string_view text) {
  // scheme_of reads raw text, so this check never needs the text to parse. about, blob and data
  // count as in-app, so a finished about:blank becomes the return target.
  const std::string scheme = fw::Url::scheme_of(text);
  return scheme == kAppScheme || scheme == "about" || scheme == "blob" || scheme == "data";
}

bool WindowRules::on_navigation(std::string_view text) const {
  const std::string scheme = fw::Url::scheme_of(text);
  if (!is_handed_off_on_navigation(scheme)) return true;
  // Only the parsed form reaches the system. Text that does not parse is refused with one warning
  // that gives the scheme and the parser's error. In both cases the webview does not navigate.
  if (auto url = fw::Url::parse(text))
    open_externally(*app, *url);
  else
    fw::log::warn(kLogTarget, "refusing a " + scheme + " link that is not a valid URL: " + url.error());
  return false;
}

void WindowRules::on_page_load(fw::Window& window, const std::string& text, fw::PageLoad event) const {
  if (is_in_app(text)) {
    // Only Finished loads are stored, so an in-app load that starts but never finishes cannot
    // become the place to return to.
    if (event == fw::PageLoad::Finished) last_in_app->store(text);
    return;
  }
  // External pages are handled only when they start; a Finished external load stays in the window.
  if (event != fw::PageLoad::Started) return;
  auto url = fw::Url::parse(text);
  if (!url || !is_openable_externally(*url)) return;
  open_externally(*app, *url);
  // Until an in-app page has finished loading, the window returns to kAppRoot.
  std::string back = last_in_app->load().value_or(std::string(kAppRoot));
  if (auto navigated = window.navigate(back); !navigated)
    fw::log::error(kLogTarget, "could not return to the app after an external redirect: " + navigated.error());
}

void WindowRules::on_new_window(const std::string& text) const {
  // Text that does not parse, or that is not openable, gets no window, and nothing is logged.
  auto url = fw::Url::parse(text);
  if (url && is_openable_externally(*url)) open_externally(*app, *url);
}

std::expected<void, std::string> create_main_window(fw::App& app, const NativeInfo& info) {
  const auto& windows = app.config().windows;
  // The definition is found by its label, which must be "main".
  auto def = std::ranges::find(windows, std::string("main"), &fw::WindowDef::label);
  if (def == windows.end()) fw::fatal("the configuration must define the main window");

  std::string script = prepare_bootstrap(info);
  WindowRules rules{.app = app.handle()};

  fw::WebViewOptions options;
  options.init_script = std::move(script);
  options.hooks.navigation = [rules](std::string_view url) { return rules.on_navigation(url); };
  // The hook exists before the window does, so it reads the window through this shared cell. The
  // cell holds a weak_ptr, so the hook stored in the window's options does not keep the window
  // alive.
  auto window_cell = std::make_shared<std::weak_ptr<fw::Window>>();
  options.hooks.page_load = [rules, window_cell, events = app.state<PageEvents>()](const std::string& url,
                                                                                   fw::PageLoad event) {
    auto window = window_cell->lock();
    // This is an empty cell or a closed window: the load is ignored by both the rules and
    // PageEvents.
    if (!window) return;
    rules.on_page_load(*window, url, event);
    if (events) {
      auto parsed = fw::Url::parse(url);
      // The in_app value here is narrower than is_in_app: it needs a parsed URL whose scheme is
      // exactly kAppScheme. about:blank or unparsable text therefore makes PageEvents hold later
      // scripts.
      events->on_page_load(window, parsed && parsed->scheme() == kAppScheme, event);
    }
  };
  // The download hook captures only the app handle, not the rules.
  options.hooks.download = [app = app.handle()](fw::DownloadEvent& event) { return handle_download(*app, event); };
  options.hooks.new_window = [rules](const std::string& url) { rules.on_new_window(url); };

  // The window opens as large as it was left, maximised if it was.
  fw::WindowDef opened = *def;
  if (auto kept = app.state<KeptSettings>()) {
    // Without a saved state, the configured definition is used unchanged.
    if (auto state = kept->window_state()) opened = with_window_state(std::move(opened), *state);
    options.hooks.geometry = [kept](const fw::WindowGeometry& geometry) { kept->remember_window_state(geometry); };
  }

  *window_cell = ORNIX_TRY(app.create_window(opened, std::move(options)));
  return {};
}

}  // namespace shell
