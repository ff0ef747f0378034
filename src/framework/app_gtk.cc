// The application on GTK and WebKitGTK: the GtkApplication with its single
// instance and "open" handling, windows with their web views and hooks, and
// the builder that assembles plugins, state and the setup hook. The rendering
// path is chosen here, before the toolkit starts.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <glib-unix.h>

#include "framework/async.h"
#include "framework/color_scheme_follower.h"
#include "framework/core/core_gtk.h"
#include "framework/gtk_internal.h"
#include "framework/log.h"
#include "framework/paths.h"
#include "framework/render_probe.h"
#include "framework/stall_probe.h"
#include "framework/testing_hooks.h"

namespace fw {

std::string_view ipc_bridge_script();
std::string_view core_api_script();

namespace detail {

// A function-local static, so the testing setters can fill it before any application exists. While
// it is empty, print() opens the real dialog; otherwise each print becomes a PDF file in this
// directory.
std::string& print_to_file_dir() {
  static std::string dir;
  return dir;
}

// While this is empty, start_once installs no SIGUSR1 source. Otherwise take_snapshot overwrites
// the PNG at this path on each signal.
std::string& snapshot_path() {
  static std::string path;
  return path;
}

// testing_add_init_script appends with +=, so several test scripts join into one text.
// install_scripts injects it last in every window.
std::string& extra_init_script() {
  static std::string script;
  return script;
}

// ---- Window ----------------------------------------------------------------

GtkWindowImpl::GtkWindowImpl(std::string label, GtkWindow* window, WebKitWebView* view, WebViewHooks hooks)
    : label_(std::move(label)), window_(window), view_(WEBKIT_WEB_VIEW(g_object_ref(view))), hooks_(std::move(hooks)) {}

// A pending settle timer is removed, and its destroy notify frees the weak_ptr it carried. The
// unref balances the reference the constructor took on the web view.
GtkWindowImpl::~GtkWindowImpl() {
  if (geometry_timer_ != 0) g_source_remove(geometry_timer_);
  g_object_unref(view_);
}

// Runs from the window's destroy signal. From then on, eval, show, navigate and the other window
// methods do nothing or return an error. A pending settle report is dropped, because close-request
// has already reported the final geometry.
void GtkWindowImpl::closed() {
  closed_ = true;
  if (geometry_timer_ != 0) g_source_remove(std::exchange(geometry_timer_, 0));
}

// A drag changes the size many times a second; the hook hears the size the
// window comes to rest at.
constexpr guint kGeometrySettleMs = 400;

// Debounces size changes: each notification removes the running timer and starts a new 400 ms one.
// A drag that changes the size 50 times in two seconds therefore yields one report, 400 ms after
// the last change. The timer carries a heap weak_ptr, freed by its destroy notify, so it neither
// keeps the window alive nor touches a freed one.
void GtkWindowImpl::geometry_changed() {
  if (closed_ || !hooks_.geometry) return;
  if (geometry_timer_ != 0) g_source_remove(geometry_timer_);
  auto* weak = new std::weak_ptr<GtkWindowImpl>(weak_from_this());
  geometry_timer_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT_IDLE, kGeometrySettleMs,
      [](gpointer data) -> gboolean {
        if (auto self = static_cast<std::weak_ptr<GtkWindowImpl>*>(data)->lock()) {
          // Cleared before reporting, because the source ends with G_SOURCE_REMOVE. The destructor
          // and closed() must not remove a source id that is already gone.
          self->geometry_timer_ = 0;
          self->report_geometry();
        }
        return G_SOURCE_REMOVE;
      },
      weak, [](gpointer data) { delete static_cast<std::weak_ptr<GtkWindowImpl>*>(data); });
}

// Keeps both colours so follow_theme can switch without the WindowDef. create_window passes the
// light colour as the dark one when none is set.
void GtkWindowImpl::set_backgrounds(Rgba light, Rgba dark) {
  light_background_ = light;
  dark_background_ = dark;
}

void GtkWindowImpl::follow_theme(std::string_view theme) {
  // Any theme string other than "dark" selects the light colour.
  const Rgba& c = theme == "dark" ? dark_background_ : light_background_;
  // The 0–255 channels become GDK's 0–1 floats; for example, 128 becomes about 0.502.
  GdkRGBA background{static_cast<float>(c.r) / 255.0f, static_cast<float>(c.g) / 255.0f,
                     static_cast<float>(c.b) / 255.0f, static_cast<float>(c.a) / 255.0f};
  webkit_web_view_set_background_color(view_, &background);
}

// Reads the default size, which GTK keeps as the unmaximised size, so a maximised window reports
// the size it restores to. Sizes of zero or below, and a state equal to the last one reported, are
// skipped. The hook therefore hears each distinct state once.
void GtkWindowImpl::report_geometry() {
  if (closed_ || !hooks_.geometry) return;
  WindowGeometry now;
  gtk_window_get_default_size(window_, &now.width, &now.height);
  now.maximized = gtk_window_is_maximized(window_) != FALSE;
  if (now.width <= 0 || now.height <= 0 || reported_ == now) return;
  reported_ = now;
  hooks_.geometry(now);
}

// Posted to the main loop, which is why any thread may call it. The closure keeps the window alive
// until it runs, and the closed check keeps scripts off a destroyed view. No callback is passed,
// so results and script errors are dropped.
void GtkWindowImpl::eval(std::string script) {
  post_main([self = shared_from_this(), script = std::move(script)] {
    if (self->closed_) return;
    webkit_web_view_evaluate_javascript(self->view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

void GtkWindowImpl::unminimize() {
  if (!closed_) gtk_window_unminimize(window_);
}
void GtkWindowImpl::show() {
  if (!closed_) gtk_widget_set_visible(GTK_WIDGET(window_), TRUE);
}
void GtkWindowImpl::set_focus() {
  if (!closed_) gtk_window_present(window_);
}

// The scripts of every main-frame document, in this order: the bridge, the
// core commands' promise API right behind it, the window's own script, and
// a test build's driving script.
void install_scripts(WebKitUserContentManager* content, const std::string& init_script) {
  // Removing every script first lets one function serve both a fresh content manager and
  // replace_init_script. Without it, a replacement would stack a second copy of every script.
  webkit_user_content_manager_remove_all_scripts(content);
  std::string bridge(ipc_bridge_script());
  // Only the first occurrence of the placeholder is replaced, with command_call_token(). A bridge
  // text without the placeholder is installed unchanged.
  static constexpr std::string_view kCall = "@ORNIX_CALL@";
  if (auto at = bridge.find(kCall); at != std::string::npos) bridge.replace(at, kCall.size(), command_call_token());
  const std::string core(core_api_script());
  const std::string& extra = extra_init_script();
  // The list order is the injection order. Empty texts are skipped, so a window with no init
  // script and no test script gets at most two scripts.
  for (const std::string* text : {static_cast<const std::string*>(&bridge), &core, &init_script, &extra}) {
    if (text->empty()) continue;
    // Top frame only, at document start: subframes never receive the bridge or the core API.
    WebKitUserScript* script = webkit_user_script_new(text->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    // The content manager holds its own reference, so the local one is dropped right away.
    webkit_user_script_unref(script);
  }
}

// Rebuilds all scripts, not only the window's own, because install_scripts starts by clearing the
// manager. Documents already loaded keep the scripts they ran with.
void GtkWindowImpl::replace_init_script(std::string script) {
  post_main([self = shared_from_this(), script = std::move(script)] {
    if (self->closed_) return;
    install_scripts(webkit_web_view_get_user_content_manager(self->view_), script);
  });
}

// Calls WebKit directly instead of posting, so unlike eval it runs on the caller's thread. Success
// only means the load was started.
std::expected<void, std::string> GtkWindowImpl::navigate(const std::string& url) {
  if (closed_) return std::unexpected("the window is closed");
  webkit_web_view_load_uri(view_, url.c_str());
  return {};
}

namespace {

void on_print_failed(WebKitPrintOperation*, GError* error, gpointer) {
  log::error("framework::print", std::string("print failed: ") + (error != nullptr ? error->message : "unknown"));
}

// A print operation holds one reference for its job until it finishes.
struct PrintRun {
  // Set by the finished signal. The dialog path reads it after a cancel to learn whether the job's
  // reference on the operation has already been dropped.
  bool finished = false;
};

// Drops the reference the operation has held since webkit_print_operation_new, once its job ends.
void on_print_finished(WebKitPrintOperation* op, gpointer data) {
  static_cast<PrintRun*>(data)->finished = true;
  g_object_unref(op);
}

GtkPageOrientation gtk_orientation(PageOrientation orientation) {
  switch (orientation) {
    case PageOrientation::Portrait:
      return GTK_PAGE_ORIENTATION_PORTRAIT;
    case PageOrientation::Landscape:
      return GTK_PAGE_ORIENTATION_LANDSCAPE;
    case PageOrientation::ReversePortrait:
      return GTK_PAGE_ORIENTATION_REVERSE_PORTRAIT;
    case PageOrientation::ReverseLandscape:
      return GTK_PAGE_ORIENTATION_REVERSE_LANDSCAPE;
  }
  // Reached only for a value outside the four enumerators, such as one produced by a cast.
  return GTK_PAGE_ORIENTATION_PORTRAIT;
}

PageOrientation page_orientation(GtkPageOrientation orientation) {
  switch (orientation) {
    case GTK_PAGE_ORIENTATION_LANDSCAPE:
      return PageOrientation::Landscape;
    case GTK_PAGE_ORIENTATION_REVERSE_PORTRAIT:
      return PageOrientation::ReversePortrait;
    case GTK_PAGE_ORIENTATION_REVERSE_LANDSCAPE:
      return PageOrientation::ReverseLandscape;
    case GTK_PAGE_ORIENTATION_PORTRAIT:
      break;
  }
  // Portrait and any unknown GTK value both map to Portrait.
  return PageOrientation::Portrait;
}

// A standard paper by its name; anything else as a custom paper of the
// recorded size, so that a name GTK does not know never becomes a paper of
// no size.
GtkPaperSize* gtk_paper(const PaperSize& paper) {
  // The list holds fresh copies of every known paper and is freed below. A match only sets the
  // flag, so the loop always walks the whole list.
  GList* known = gtk_paper_size_get_paper_sizes(FALSE);
  bool standard = false;
  for (GList* it = known; it != nullptr; it = it->next) {
    auto* size = static_cast<GtkPaperSize*>(it->data);
    if (paper.name == gtk_paper_size_get_name(size)) standard = true;
  }
  g_list_free_full(known, reinterpret_cast<GDestroyNotify>(gtk_paper_size_free));
  if (standard) return gtk_paper_size_new(paper.name.c_str());
  // A name GTK does not list becomes a custom paper of the recorded size. For example, name
  // "custom_100x150" with 100 × 150 mm gives a 100 × 150 mm sheet, and the name doubles as its
  // display name.
  return gtk_paper_size_new_custom(paper.name.c_str(), paper.name.c_str(), paper.width_mm, paper.height_mm,
                                   GTK_UNIT_MM);
}

// The settings and page of a print, starting from `defaults`; the page's
// margins are always 0.
void apply_print_setup(WebKitPrintOperation* op, const std::optional<PrintSetup>& defaults,
                       GtkPrintSettings* settings) {
  // Paper and orientation go to both the page setup and the print settings, so the dialog and the
  // job start from the same values. Without defaults, only the zero margins are applied.
  GtkPageSetup* setup = gtk_page_setup_new();
  if (defaults) {
    GtkPaperSize* paper = gtk_paper(defaults->paper);
    gtk_page_setup_set_paper_size(setup, paper);
    gtk_print_settings_set_paper_size(settings, paper);
    gtk_paper_size_free(paper);
    gtk_page_setup_set_orientation(setup, gtk_orientation(defaults->orientation));
    gtk_print_settings_set_orientation(settings, gtk_orientation(defaults->orientation));
    // An empty printer name leaves the choice to the system or the dialog.
    if (!defaults->printer.empty()) gtk_print_settings_set_printer(settings, defaults->printer.c_str());
  }
  gtk_page_setup_set_top_margin(setup, 0, GTK_UNIT_POINTS);
  gtk_page_setup_set_bottom_margin(setup, 0, GTK_UNIT_POINTS);
  gtk_page_setup_set_left_margin(setup, 0, GTK_UNIT_POINTS);
  gtk_page_setup_set_right_margin(setup, 0, GTK_UNIT_POINTS);
  webkit_print_operation_set_page_setup(op, setup);
  g_object_unref(setup);
  // The caller still owns `settings` and releases its reference after this call.
  webkit_print_operation_set_print_settings(op, settings);
}

// What the print ran with, read back from the operation.
std::optional<PrintSetup> chosen_setup(WebKitPrintOperation* op) {
  // Gives nothing when the settings, page setup or paper are missing, so on_chosen never gets a
  // partly filled setup. The size is read in millimetres, the unit PaperSize records.
  GtkPrintSettings* settings = webkit_print_operation_get_print_settings(op);
  GtkPageSetup* page = webkit_print_operation_get_page_setup(op);
  if (settings == nullptr || page == nullptr) return std::nullopt;
  PrintSetup chosen;
  const char* printer = gtk_print_settings_get_printer(settings);
  chosen.printer = printer != nullptr ? printer : "";
  GtkPaperSize* paper = gtk_page_setup_get_paper_size(page);
  if (paper == nullptr) return std::nullopt;
  const char* name = gtk_paper_size_get_name(paper);
  chosen.paper = PaperSize{.name = name != nullptr ? name : "",
                           .width_mm = gtk_paper_size_get_width(paper, GTK_UNIT_MM),
                           .height_mm = gtk_paper_size_get_height(paper, GTK_UNIT_MM)};
  chosen.orientation = page_orientation(gtk_page_setup_get_orientation(page));
  return chosen;
}

}  // namespace

// One-shot: print() takes the value out with std::exchange, so it shapes only the next
// print-to-file job.
std::optional<PrintSetup>& testing_print_choice() {
  static std::optional<PrintSetup> choice;
  return choice;
}

std::expected<void, std::string> GtkWindowImpl::print(PrintJob job) {
  // Checked here for an immediate error, and again inside the posted closure, because the window
  // can close before the closure runs.
  if (closed_) return std::unexpected("the window is closed");
  // Start the job from the main loop after the command has answered, so the
  // page keeps running while the user chooses.
  post_main([self = shared_from_this(), job = std::move(job)] {
    if (self->closed_) return;
    WebKitPrintOperation* op = webkit_print_operation_new(self->view_);
    g_signal_connect(op, "failed", G_CALLBACK(on_print_failed), nullptr);
    // Freed by the finished handler's destroy notify. That notify runs when the handler is
    // disconnected, at the latest when the operation is finalised, so the PrintRun lives as long
    // as `op`.
    auto* run = new PrintRun;
    g_signal_connect_data(
        op, "finished", G_CALLBACK(on_print_finished), run,
        [](gpointer data, GClosure*) { delete static_cast<PrintRun*>(data); }, static_cast<GConnectFlags>(0));
    GtkPrintSettings* settings = gtk_print_settings_new();
    const std::string& dir = print_to_file_dir();
    if (!dir.empty()) {
      // The test build: what a person would pick in the dialog, if the test
      // says so, then a PDF file instead of a printer.
      std::optional<PrintSetup> setup = job.defaults;
      if (auto& choice = testing_print_choice()) setup = std::exchange(choice, std::nullopt);
      apply_print_setup(op, setup, settings);
      // The counter is process-wide, so files come out as print-1.pdf, print-2.pdf and so on
      // across all windows.
      static int counter = 0;
      std::string file = dir + "/print-" + std::to_string(++counter) + ".pdf";
      // Set after apply_print_setup, so the file output replaces any printer named in the
      // defaults.
      gtk_print_settings_set_printer(settings, "Print to File");
      gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
      char* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
      gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
      g_free(uri);
      // Stored on the operation again now that printer, format and output URI were added.
      webkit_print_operation_set_print_settings(op, settings);
      g_object_unref(settings);
      // Read before the job starts: it may finish, and end the operation, at once.
      auto chosen = chosen_setup(op);
      // Prints without a dialog. on_chosen then gets the setup read just before the job started.
      webkit_print_operation_print(op);
      if (chosen && job.on_chosen) job.on_chosen(*chosen);
      return;
    }
    apply_print_setup(op, job.defaults, settings);
    g_object_unref(settings);
    // The dialog runs its own loop; the page and the window go on meanwhile.
    g_object_ref(op);
    const bool printed = webkit_print_operation_run_dialog(op, self->window_) == WEBKIT_PRINT_OPERATION_RESPONSE_PRINT;
    if (printed && job.on_chosen) {
      if (auto chosen = chosen_setup(op)) job.on_chosen(*chosen);
    }
    // A cancelled dialog never finishes the operation: its job's reference goes here.
    if (!printed && !run->finished) g_object_unref(op);
    g_object_unref(op);
  });
  // Success only means the print was queued; the person's choice arrives later through on_chosen.
  return {};
}

// ---- Web view signals -------------------------------------------------------

namespace {

// Each signal connection gets its own copy, freed by delete_view_data when that handler goes. The
// weak pointer makes a signal for a window whose impl is gone do nothing.
struct ViewData {
  std::weak_ptr<GtkWindowImpl> window;
  GtkAppImpl* app;  // outlives its windows
};

// Returning TRUE means the decision was settled here; FALSE leaves it to WebKit's default
// handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto window = static_cast<ViewData*>(data)->window.lock();
  if (!window) return FALSE;
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // Commands are calls, never documents: a form posted to one would hand
      // the engine a body it cannot give the bridge (see body_stream).
      if (uri != nullptr && g_str_has_prefix(uri, "ipc:")) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      // The navigation hook sees every main-frame and subframe navigation. A false return ignores
      // it; with no hook, every navigation that is not `ipc:` proceeds.
      if (window->hooks().navigation && uri != nullptr && !window->hooks().navigation(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // The request is always ignored after the hook hears the URL, so a new-window decision never
      // yields a second view.
      if (window->hooks().new_window && uri != nullptr) window->hooks().new_window(uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // A main-frame document whose MIME type the engine cannot display becomes a download handled
      // by on_download_started. Other responses take the default path.
      if (webkit_response_policy_decision_is_main_frame_main_resource(response) &&
          !webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_download(decision);
        return TRUE;
      }
      return FALSE;
    }
  }
  return FALSE;
}

// window.open in a frame that has no page script of the shell reaches the
// engine's "create" signal rather than a new-window policy decision. The
// hook decides what happens to the URL; no second web view is ever made.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  // Returning null tells WebKit no view was created, whether or not the hook ran.
  auto window = static_cast<ViewData*>(data)->window.lock();
  if (!window || !window->hooks().new_window) return nullptr;
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri != nullptr) window->hooks().new_window(uri);
  return nullptr;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* view_data = static_cast<ViewData*>(data);
  auto window = view_data->window.lock();
  if (!window) return;
  // What the previous document held (listeners, menus, tray icons) ends with it.
  if (event == WEBKIT_LOAD_COMMITTED) view_data->app->core().page_gone(window->label());
  if (!window->hooks().page_load) return;
  // Only COMMITTED and FINISHED reach the hook. STARTED and REDIRECTED are skipped, which is why
  // Started carries the URL after redirects.
  if (event != WEBKIT_LOAD_COMMITTED && event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  window->hooks().page_load(uri != nullptr ? uri : "",
                            event == WEBKIT_LOAD_COMMITTED ? PageLoad::Started : PageLoad::Finished);
}

// A page whose process died leaves the window blank; it is loaded again, as
// a browser does, unless it keeps dying (on a machine whose OpenGL cannot
// even start, for one), which the log then says.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  // A termination requested through the API is not a crash, so it is neither logged nor reloaded.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const std::string what =
      std::string("the page's web process ") +
      (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit" : "crashed");
  auto window = static_cast<ViewData*>(data)->window.lock();
  if (!window || window->is_closed()) return log::error("framework::window", what);
  // take() refuses once the reload budget for the current time is spent. The log line then quotes
  // kMaxReloads and kPeriod (in minutes), and the page stays blank.
  if (!window->reload_budget().take(ReloadBudget::Clock::now())) {
    return log::error("framework::window", what + " again (" + std::to_string(ReloadBudget::kMaxReloads) +
                                               " times within " + std::to_string(ReloadBudget::kPeriod.count()) +
                                               " minutes); the page is not loaded again");
  }
  log::error("framework::window", what + "; loading the page again");
  // Not from inside the engine's own notice of the death. A process that died
  // before its first document committed leaves nothing a reload repeats: the
  // page it was loading is loaded afresh.
  struct Again {
    std::weak_ptr<GtkWindowImpl> window;
    bool committed;
  };
  // A non-zero page entry in the core for this label is taken as proof that a document committed.
  // Without one, reloading would repeat nothing, so the start URL is loaded instead.
  const bool committed = static_cast<ViewData*>(data)->app->core().page(window->label()) != 0;
  g_idle_add_once(
      [](gpointer again_data) {
        // The Again record is owned here, so it is freed whichever branch runs or returns.
        std::unique_ptr<Again> again(static_cast<Again*>(again_data));
        auto alive = again->window.lock();
        if (!alive || alive->is_closed()) return;
        if (again->committed)
          webkit_web_view_reload(alive->view());
        else
          webkit_web_view_load_uri(alive->view(), alive->start_url().c_str());
      },
      new Again{.window = window, .committed = committed});
}

void delete_view_data(gpointer data, GClosure*) { delete static_cast<ViewData*>(data); }

// ---- Downloads --------------------------------------------------------------

struct DownloadData {
  // The app is held weakly, so a download outliving the application does nothing. `failed` is set
  // by the failed signal, which WebKit emits before finished.
  std::weak_ptr<GtkAppImpl> app;
  bool failed = false;
};

// Gives null for a download with no web view, or whose view belongs to no window of this
// application.
std::shared_ptr<GtkWindowImpl> download_window(GtkAppImpl& app, WebKitDownload* download) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  return view != nullptr ? app.window_for_view(view) : nullptr;
}

std::string download_url(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  return uri != nullptr ? uri : "";
}

gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer data) {
  auto* d = static_cast<DownloadData*>(data);
  auto app = d->app.lock();
  auto window = app ? download_window(*app, download) : nullptr;
  // A missing or empty suggestion becomes "download". filename() then drops any directory part, so
  // a suggested "../x/report.pdf" lands as report.pdf in the download directory.
  std::string name = suggested != nullptr && suggested[0] != '\0' ? suggested : "download";
  DownloadEvent event{.kind = DownloadEvent::Kind::Started,
                      .url = download_url(download),
                      .destination = paths::download_dir() / std::filesystem::path(name).filename(),
                      .window = window};
  // The hook may rewrite event.destination before it is used, or refuse the download. A refusal
  // cancels the download; TRUE tells WebKit the destination question is settled.
  if (window && window->hooks().download && !window->hooks().download(event)) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_destination(download, event.destination.c_str());
  return TRUE;
}

void on_download_failed(WebKitDownload*, GError*, gpointer data) { static_cast<DownloadData*>(data)->failed = true; }

// Also runs after a failure or cancel, with success set to the inverse of the failed flag. With no
// app, window or hook, nothing is reported.
void on_download_finished(WebKitDownload* download, gpointer data) {
  auto* d = static_cast<DownloadData*>(data);
  auto app = d->app.lock();
  auto window = app ? download_window(*app, download) : nullptr;
  if (!window || !window->hooks().download) return;
  DownloadEvent event{.kind = DownloadEvent::Kind::Finished, .url = download_url(download), .window = window};
  if (const char* dest = webkit_download_get_destination(download); dest != nullptr && dest[0] != '\0') {
    // The destination is a URI. It is turned into a file name, and the raw string is kept when it
    // is not a file URI.
    char* file = g_filename_from_uri(dest, nullptr, nullptr);
    event.path = std::filesystem::path(file != nullptr ? file : dest);
    g_free(file);
  }
  event.success = !d->failed;
  window->hooks().download(event);
}

void delete_download_data(gpointer data, GClosure*) { delete static_cast<DownloadData*>(data); }

void on_download_started(WebKitNetworkSession*, WebKitDownload* download, gpointer data) {
  auto* app = static_cast<std::weak_ptr<GtkAppImpl>*>(data);
  // One record per download, holding a copy of the weak app. Three handlers share it, but only the
  // finished connection's destroy notify deletes it.
  auto* d = new DownloadData{.app = *app};
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), d);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), d);
  g_signal_connect_data(download, "finished", G_CALLBACK(on_download_finished), d, delete_download_data,
                        static_cast<GConnectFlags>(0));
}

// Marks the impl closed and releases the core's page state. The impl stays in windows_, but
// windows() leaves it out through is_closed.
void on_window_destroy(GtkWidget*, gpointer data) {
  auto* view_data = static_cast<ViewData*>(data);
  if (auto window = view_data->window.lock()) {
    window->closed();
    view_data->app->core().page_gone(window->label());
  }
}

void on_geometry_notify(GObject*, GParamSpec*, gpointer data) {
  if (auto window = static_cast<ViewData*>(data)->window.lock()) window->geometry_changed();
}

// Reports the final geometry directly, skipping the settle timer, while the window still exists.
// Returning FALSE lets the close proceed.
gboolean on_close_request(GtkWindow*, gpointer data) {
  if (auto window = static_cast<ViewData*>(data)->window.lock()) window->report_geometry();
  return FALSE;
}

// A size kept from a larger screen never makes the window larger than the
// largest screen there is now (the window system would cut it off).
std::pair<int, int> fit_on_screen(const WindowDef& def) {
  int width = def.width;
  int height = def.height;
  GdkDisplay* display = gdk_display_get_default();
  GListModel* monitors = display != nullptr ? gdk_display_get_monitors(display) : nullptr;
  int max_width = 0;
  int max_height = 0;
  for (guint i = 0; monitors != nullptr && i < g_list_model_get_n_items(monitors); ++i) {
    // g_list_model_get_item returns a new reference, which is dropped right after the geometry is
    // read.
    auto* monitor = GDK_MONITOR(g_list_model_get_item(monitors, i));
    GdkRectangle geometry{};
    gdk_monitor_get_geometry(monitor, &geometry);
    g_object_unref(monitor);
    max_width = std::max(max_width, geometry.width);
    max_height = std::max(max_height, geometry.height);
  }
  if (max_width > 0) width = std::max(def.min_width, std::min(width, max_width));
  if (max_height > 0) height = std::max(def.min_height, std::min(height, max_height));
  return {width, height};
}

void on_theme_changed(GObject*, GParamSpec*, gpointer data) {
  static_cast<GtkAppImpl*>(data)->theme_may_have_changed();
}

}  // namespace

// ---- Application -------------------------------------------------------------

GtkAppImpl::GtkAppImpl(Context context, PluginSet plugins, std::map<std::type_index, std::shared_ptr<void>> states,
                       const Registry* commands, SetupHook setup)
    : context_(std::move(context)),
      plugins_(std::move(plugins)),
      states_(std::move(states)),
      commands_(commands),
      setup_(std::move(setup)) {}

// The hold timer carries a raw `this`, so it is removed first. The settings handlers registered
// with `this` are disconnected before the core, the network session and the GtkApplication are
// released.
GtkAppImpl::~GtkAppImpl() {
  if (hold_timer_ != 0) g_source_remove(hold_timer_);
  color_scheme_.reset();
  if (GtkSettings* settings = gapp_ != nullptr ? gtk_settings_get_default() : nullptr)
    g_signal_handlers_disconnect_by_data(settings, this);
  core_.reset();
  if (session_ != nullptr) g_object_unref(session_);
  if (gapp_ != nullptr) g_object_unref(gapp_);
}

// Null when no value of that type was managed, so App::state<T>() then gives a null pointer.
std::shared_ptr<void> GtkAppImpl::state_by_type(std::type_index type) const {
  auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second;
}

// Looks up under the mutex, and the result includes windows that have already closed.
WindowRef GtkAppImpl::window(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(std::string(label));
  return it == windows_.end() ? nullptr : it->second;
}

// Returns a copy taken under the lock, so callers can call into windows without holding it. Closed
// windows are left out.
std::vector<std::shared_ptr<GtkWindowImpl>> GtkAppImpl::windows() const {
  std::lock_guard lock(windows_mutex_);
  std::vector<std::shared_ptr<GtkWindowImpl>> out;
  for (const auto& [label, window] : windows_) {
    if (!window->is_closed()) out.push_back(window);
  }
  return out;
}

std::shared_ptr<GtkWindowImpl> GtkAppImpl::window_for_view(WebKitWebView* view) const {
  std::lock_guard lock(windows_mutex_);
  for (const auto& [label, window] : windows_) {
    if (window->view() == view) return window;
  }
  return nullptr;
}

std::expected<std::filesystem::path, std::string> GtkAppImpl::app_data_dir() const {
  return paths::app_data_dir(context_.config.package.identifier);
}

std::expected<std::filesystem::path, std::string> GtkAppImpl::app_log_dir() const {
  return paths::app_log_dir(context_.config.package.identifier);
}

// Handlers for one event run in the order they were added; none can be removed.
void GtkAppImpl::listen(std::string event, std::function<void(const std::string&)> handler) {
  listeners_[std::move(event)].push_back(std::move(handler));
}

void GtkAppImpl::emit_native(const std::string& event, const std::string& payload) {
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  // The handler list is copied first, so a handler that calls listen for the same event cannot
  // invalidate the loop.
  auto handlers = it->second;
  for (auto& h : handlers) h(payload);
}

void GtkAppImpl::emit(const std::string& event, const std::string& payload) {
  emit_native(event, payload);
  // Native listeners hear the event first, then pages through the core. A payload that is not JSON
  // reaches pages as null. Before startup core_ is null, so only native listeners hear anything.
  if (core_) core_->emit(event, parse_json(payload, DuplicateKeys::Allow).value_or(Json(nullptr)), nullptr);
}

std::expected<std::optional<std::vector<std::string>>, std::string> GtkAppImpl::deep_link_current() const {
  if (!plugins_.deep_link) return std::unexpected("the deep-link plugin is not registered");
  // launch_urls_ is set only by an open that starts the application. A plain launch therefore
  // gives an empty optional, not an error.
  return launch_urls_;
}

// Long enough for a bus round trip on a busy machine, short enough that a
// desktop service that never answers costs the first paint little.
constexpr guint kFirstLoadHoldMs = 3000;

std::shared_ptr<void> GtkAppImpl::hold_first_load(std::string reason) {
  // Taken and released on the main thread; a hold dropped elsewhere is
  // posted there.
  const std::uint64_t id = ++last_hold_;
  holds_.emplace(id, std::move(reason));
  // One timer covers all holds and starts with the first. Holds taken at 0 ms and at 1000 ms both
  // lapse at 3000 ms.
  if (hold_timer_ == 0) {
    hold_timer_ = g_timeout_add(
        kFirstLoadHoldMs,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<GtkAppImpl*>(data);
          self->hold_timer_ = 0;
          // Once the timer clears holds_, later releases find nothing to erase and do not load the
          // pages a second time.
          if (!self->holds_.empty()) {
            std::string waited;
            for (const auto& [_, what] : self->holds_) waited += (waited.empty() ? "" : ", ") + what;
            log::info("framework::window", "the first page loads without waiting longer for " + waited);
            self->holds_.clear();
            self->load_held_pages();
          }
          return G_SOURCE_REMOVE;
        },
        this);
  }
  std::weak_ptr<GtkAppImpl> weak = weak_from_this();
  // A shared_ptr with no object, only a deleter. Dropping its last copy posts the release to the
  // main loop, where removing the final hold loads the held pages. The weak pointer covers an
  // application that is already gone.
  return std::shared_ptr<void>(nullptr, [weak, id](void*) {
    post_main([weak, id] {
      if (auto self = weak.lock(); self && self->holds_.erase(id) == 1 && self->holds_.empty()) self->load_held_pages();
    });
  });
}

void GtkAppImpl::load_held_pages() {
  if (hold_timer_ != 0) g_source_remove(std::exchange(hold_timer_, 0));
  // Exchanged first, so the list is empty afterwards. Windows that closed or vanished while held
  // are skipped.
  auto loads = std::exchange(held_loads_, {});
  for (auto& [weak, url] : loads) {
    if (auto window = weak.lock(); window && !window->is_closed())
      webkit_web_view_load_uri(window->view(), url.c_str());
  }
}

// Runs from both the GTK settings notifications and the colour-scheme follower. Comparing with
// last_theme_ stops duplicate notices from repainting backgrounds and re-emitting the event.
void GtkAppImpl::theme_may_have_changed() {
  std::string theme = core::current_theme();
  if (theme == last_theme_) return;
  last_theme_ = theme;
  for (const auto& window : windows())
    if (!window->is_closed()) window->follow_theme(theme);
  // Native listeners and pages both get a payload like {"theme":"dark"}.
  emit("app://theme-changed", Json{{"theme", theme}}.dump());
}

std::expected<WindowRef, std::string> GtkAppImpl::create_window(const WindowDef& def, WebViewOptions options) {
  // gapp_ is created in run(), so a window requested before that fails here.
  if (gapp_ == nullptr) return std::unexpected("the application is not running");
  if (window(def.label)) return std::unexpected("a window labelled `" + def.label + "` already exists");

  // Each window gets its own manager, so replace_init_script on one window never touches another.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  install_scripts(content, options.init_script);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_get_default(),
                                            "network-session", session_, "user-content-manager", content, nullptr));
  g_object_unref(content);
  // render_ was fixed in choose_rendering, before the toolkit started; Never turns off hardware
  // acceleration for this view.
  if (render_.acceleration == render::Acceleration::Never) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  GtkWidget* gwindow = gtk_application_window_new(gapp_);
  gtk_window_set_title(GTK_WINDOW(gwindow), def.title.c_str());
  auto [width, height] = fit_on_screen(def);
  gtk_window_set_default_size(GTK_WINDOW(gwindow), width, height);
  // The size request keeps the window from shrinking below the definition's minimum, whatever size
  // fit_on_screen chose.
  gtk_widget_set_size_request(gwindow, def.min_width, def.min_height);
  if (def.start == WindowStart::Maximized) gtk_window_maximize(GTK_WINDOW(gwindow));
  gtk_window_set_child(GTK_WINDOW(gwindow), GTK_WIDGET(view));

  // The impl takes its own reference on the view, alongside the window, which holds the view as
  // its child.
  auto impl = std::make_shared<GtkWindowImpl>(def.label, GTK_WINDOW(gwindow), view, std::move(options.hooks));
  // A missing dark colour falls back to the light one, and the current theme is applied before the
  // first paint.
  impl->set_backgrounds(def.background, def.dark_background.value_or(def.background));
  impl->follow_theme(core::current_theme());
  // Every connection gets a new ViewData, so each destroy notify frees exactly its own copy.
  auto connect = [&](gpointer instance, const char* signal, GCallback callback) {
    g_signal_connect_data(instance, signal, callback, new ViewData{.window = impl, .app = this}, delete_view_data,
                          static_cast<GConnectFlags>(0));
  };
  connect(view, "decide-policy", G_CALLBACK(on_decide_policy));
  connect(view, "load-changed", G_CALLBACK(on_load_changed));
  connect(view, "create", G_CALLBACK(on_create));
  connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated));
  connect(gwindow, "destroy", G_CALLBACK(on_window_destroy));
  for (const char* property : {"notify::default-width", "notify::default-height", "notify::maximized"})
    connect(gwindow, property, G_CALLBACK(on_geometry_notify));
  connect(gwindow, "close-request", G_CALLBACK(on_close_request));
  core::attach_menu_actions(core_->menus(), GTK_WINDOW(gwindow));
  {
    std::lock_guard lock(windows_mutex_);
    // Registered before the first load, so window(label) and window_for_view find the window as
    // soon as its signals fire.
    windows_[def.label] = impl;
  }

  // A relative start page lives on the app origin; "index.html" is the
  // origin's root, which the asset lookup answers with index.html.
  std::string start = def.url;
  // A URL without "://" is placed on the app origin after its leading slashes are stripped.
  // "pages/about.html" becomes the origin plus "/pages/about.html", and "/index.html" becomes the
  // origin plus "/".
  if (start.find("://") == std::string::npos) {
    while (start.starts_with('/')) start.erase(0, 1);
    start = std::string(kAppOrigin) + "/" + (start == "index.html" ? std::string() : start);
  }
  // Kept for crash recovery, which loads this URL when a web process dies before its first commit.
  impl->set_start_url(start);
  // While any hold is open, the first load is queued and later run by load_held_pages.
  if (!holds_.empty())
    held_loads_.emplace_back(impl, start);
  else
    webkit_web_view_load_uri(view, start.c_str());
  gtk_window_present(GTK_WINDOW(gwindow));
  return impl;
}

// Logging is configured first, so everything after it reaches the file. A missing log directory
// ends the process.
void GtkAppImpl::on_startup(GApplication*, gpointer data) {
  auto* self = static_cast<GtkAppImpl*>(data);
  if (self->plugins_.log) {
    log::Config config;
    config.max_file_bytes = self->plugins_.log->max_file_bytes;
    auto dir = self->app_log_dir();
    if (!dir) fatal("error while running the application: log directory: " + dir.error());
    config.file = *dir / self->plugins_.log->file_name;
    log::configure(config);
  }
  log::info("framework::render", self->render_.log_line);
  self->probe_display_.reset();  // the toolkit is connected now
  auto data_dir = self->app_data_dir();
  // Without a data directory the session is ephemeral and nothing is kept on disk. Otherwise data
  // and cache live in sibling directories.
  std::string base = data_dir ? (*data_dir / "webkit").string() : std::string();
  std::string cache = base.empty() ? std::string() : (*data_dir / "webkit-cache").string();
  self->session_ =
      base.empty() ? webkit_network_session_new_ephemeral() : webkit_network_session_new(base.c_str(), cache.c_str());
  // A heap weak_ptr, freed by the handler's destroy notify, lets downloads that begin after the
  // application is gone find nothing.
  auto* weak = new std::weak_ptr<GtkAppImpl>(self->shared_from_this());
  g_signal_connect_data(
      self->session_, "download-started", G_CALLBACK(on_download_started), weak,
      [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<GtkAppImpl>*>(p); }, static_cast<GConnectFlags>(0));
  // Schemes and the core are set up before any window exists, because create_window attaches menu
  // actions through core_.
  register_schemes(*self);
  self->core_ = std::make_unique<core::Core>(*self);
  // Seeded with the current theme, so a settings notice that changes nothing is ignored.
  self->last_theme_ = core::current_theme();
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_theme_changed), self);
    g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(on_theme_changed), self);
  }
  // The first document should open in the desktop's colours rather than
  // switch a moment later.
  self->color_scheme_ = std::make_unique<ColorSchemeFollower>(
      g_application_get_dbus_connection(G_APPLICATION(self->gapp_)), [self] { self->theme_may_have_changed(); },
      self->hold_first_load("the desktop's colour scheme"));
  // The desktop finds the application's icon under its identifier, the name
  // the desktop entry and the installed icons carry.
  gtk_window_set_default_icon_name(self->context_.config.package.identifier.c_str());
}

namespace {

// Runs on each SIGUSR1 through a GLib unix signal source on the main loop. It always returns
// G_SOURCE_CONTINUE, so later signals still work when a snapshot cannot be taken. It renders the
// main window's widget tree with the window's own renderer, overwrites the PNG, and counts only
// saved snapshots.
gboolean take_snapshot(gpointer data) {
  static int taken = 0;
  auto window = std::dynamic_pointer_cast<GtkWindowImpl>(static_cast<GtkAppImpl*>(data)->window("main"));
  if (!window || window->is_closed()) return G_SOURCE_CONTINUE;
  GtkWidget* widget = GTK_WIDGET(window->gtk_window());
  const int width = gtk_widget_get_width(widget);
  const int height = gtk_widget_get_height(widget);
  GskRenderer* renderer = gtk_native_get_renderer(GTK_NATIVE(widget));
  if (width <= 0 || height <= 0 || renderer == nullptr) return G_SOURCE_CONTINUE;
  GdkPaintable* paintable = gtk_widget_paintable_new(widget);
  GtkSnapshot* snapshot = gtk_snapshot_new();
  gdk_paintable_snapshot(paintable, GDK_SNAPSHOT(snapshot), width, height);
  g_object_unref(paintable);
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  if (node == nullptr) return G_SOURCE_CONTINUE;
  graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
  GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &bounds);
  gsk_render_node_unref(node);
  const bool saved = gdk_texture_save_to_png(texture, snapshot_path().c_str()) != FALSE;
  g_object_unref(texture);
  if (saved) log::info("framework::testing", "snapshot " + std::to_string(++taken));
  return G_SOURCE_CONTINUE;
}

}  // namespace

// Runs once, from whichever of activate or open comes first. Its order is: auto-created windows,
// the snapshot signal, the provider's set-up, then the hook. Any failure along the way ends the
// process.
void GtkAppImpl::start_once() {
  if (started_) return;
  started_ = true;
  // No window is marked for automatic creation in this application; the
  // provider's set-up fixes the served build before the hook opens a window.
  for (const auto& def : context_.config.windows) {
    if (def.create == AutoCreate::Yes) {
      if (auto made = create_window(def, {}); !made) fatal("error while running the application: " + made.error());
    }
  }
  if (!snapshot_path().empty()) g_unix_signal_add(SIGUSR1, take_snapshot, this);
  context_.assets->setup(*this);
  if (setup_) {
    if (auto ok = setup_(*this); !ok) fatal("error while running the application: setup failed: " + ok.error());
  }
}

void GtkAppImpl::on_activate(GApplication*, gpointer data) {
  auto* self = static_cast<GtkAppImpl*>(data);
  if (!self->started_) {
    self->start_once();
    return;
  }
  if (auto main = self->window("main")) main->set_focus();
  self->emit("app://activated", "null");
}

void GtkAppImpl::on_open(GApplication*, GFile** files, gint n_files, const gchar*, gpointer data) {
  auto* self = static_cast<GtkAppImpl*>(data);
  std::vector<std::string> urls;
  for (gint i = 0; i < n_files; ++i) {
    char* uri = g_file_get_uri(files[i]);
    if (uri != nullptr) urls.emplace_back(uri);
    g_free(uri);
  }
  // An open that starts the application keeps its URLs for deep_link_current; an open with no
  // usable URI leaves them unset.
  if (!self->started_) {
    if (!urls.empty()) self->launch_urls_ = urls;
    self->start_once();
    return;
  }
  // Later opens reach deep-link listeners and pages as a JSON array of URI strings.
  if (self->plugins_.deep_link) self->emit("deep-link://new-url", Json(urls).dump());
}

namespace {

// The toolkit's own warnings reach the application's log as well as standard
// error: the only word of a display connection that broke (the compositor
// went away) is GDK's message just before it ends the process.
GLogWriterOutput toolkit_log_writer(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer) {
  std::string_view domain;
  std::string_view message;
  for (gsize i = 0; i < n_fields; ++i) {
    const auto* value = static_cast<const char*>(fields[i].value);
    if (value == nullptr) continue;
    const auto length = fields[i].length < 0 ? std::strlen(value) : static_cast<std::size_t>(fields[i].length);
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) domain = std::string_view(value, length);
    if (std::strcmp(fields[i].key, "MESSAGE") == 0) message = std::string_view(value, length);
  }
  const bool toolkit = domain == "Gdk" || domain == "Gtk";
  const std::string text = std::string(domain.empty() ? "GLib" : domain) + ": " + std::string(message);
  if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0)
    log::error("framework::toolkit", text);
  else if ((level & G_LOG_LEVEL_WARNING) != 0 || (toolkit && (level & G_LOG_LEVEL_MESSAGE) != 0))
    log::warn("framework::toolkit", text);
  return g_log_writer_default(level, fields, n_fields, nullptr);
}

}  // namespace

// setenv with overwrite 0 keeps any value the user already set. The names are handed to the opener
// so the programs it starts do not inherit them.
void GtkAppImpl::choose_rendering() {
  // Before the toolkit starts, which reads these once, and before any thread
  // of ours or the toolkit's could read the environment while it changes (the
  // only one yet is the engine allocator's, which sleeps and scavenges).
  auto env = render::capture_environment();
  auto found = render::probe_machine(env);
  found.probe.gtk_minor = gtk_get_minor_version();
  render_ = render::choose(found.probe, env);
  // The probe's display connection is kept until on_startup, which drops it once the toolkit is
  // connected.
  probe_display_ = std::move(found.x_connection);
  std::vector<std::string> names;
  for (const auto& [name, value] : render_.environment) {
    setenv(name.c_str(), value.c_str(), 0);  // NOLINT(concurrency-mt-unsafe): see above
    names.push_back(name);
  }
  opener_.hide_from_children(std::move(names));
}

int GtkAppImpl::run(int argc, char** argv) {
  static std::once_flag log_writer;
  // The writer is process-global, so it is installed only once however many times run() is called.
  std::call_once(log_writer, [] { g_log_set_writer_func(toolkit_log_writer, nullptr, nullptr); });
  choose_rendering();
  // Without the deep-link plugin, GApplication never emits "open", and on_open never runs.
  auto flags = plugins_.deep_link ? G_APPLICATION_HANDLES_OPEN : G_APPLICATION_DEFAULT_FLAGS;
  // The program name becomes the X11 window class and the notifications'
  // desktop entry: with the identifier there, the desktop ties the window and
  // its notifications to the entry "<identifier>.desktop" (on Wayland GTK
  // sends the identifier itself).
  g_set_prgname(context_.config.package.identifier.c_str());
  // The identifier is the application id that GApplication uses to keep a single instance.
  gapp_ = gtk_application_new(context_.config.package.identifier.c_str(), flags);
  g_signal_connect(gapp_, "startup", G_CALLBACK(on_startup), this);
  g_signal_connect(gapp_, "activate", G_CALLBACK(on_activate), this);
  g_signal_connect(gapp_, "open", G_CALLBACK(on_open), this);
  g_set_application_name(context_.config.package.product_name.c_str());
  if (start_stall_probe()) log::info("stall", "watching the main loop");
  // Blocks in the main loop until the application quits, then returns its exit status.
  return g_application_run(G_APPLICATION(gapp_), argc, argv);
}

}  // namespace detail

// ---- Builder -------------------------------------------------------------------

struct Builder::Impl {
  detail::PluginSet plugins;
  std::map<std::type_index, std::shared_ptr<void>> states;
  // Only a pointer: the registry must outlive the application, as the header requires.
  const Registry* commands = nullptr;
  SetupHook setup;
};

Builder::Builder() : impl_(std::make_unique<Impl>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::log_plugin(LogPluginConfig config) {
  impl_->plugins.log = std::move(config);
  return *this;
}
Builder& Builder::opener_plugin(LinkInterception) {
  // Link interception would need a page script of its own; the shell's rules
  // decide about links, so the opener only serves its commands.
  impl_->plugins.opener = true;
  return *this;
}
Builder& Builder::deep_link_plugin() {
  impl_->plugins.deep_link = true;
  return *this;
}
Builder& Builder::manage_type(std::type_index type, std::shared_ptr<void> value) {
  // A second value for the same type is fatal rather than replacing the first.
  if (!impl_->states.emplace(type, std::move(value)).second)
    fatal(std::string("state for type '") + type.name() + "' is already being managed");
  return *this;
}
Builder& Builder::commands(const Registry& registry) {
  impl_->commands = &registry;
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  impl_->setup = std::move(hook);
  return *this;
}

int Builder::run(Context context, int argc, char** argv) {
  // Moves everything out of impl_, so the builder's plugins, states and hook are spent after one
  // run. A shared_ptr is required because the impl hands out weak_from_this.
  auto app = std::make_shared<detail::GtkAppImpl>(std::move(context), std::move(impl_->plugins),
                                                  std::move(impl_->states), impl_->commands, std::move(impl_->setup));
  return app->run(argc, argv);
}

// These testing setters fill the function-local statics above and take effect for prints,
// snapshots and windows that come after the call.
void testing_print_to_file(std::string directory) { detail::print_to_file_dir() = std::move(directory); }
void testing_print_choice(PrintSetup setup) { detail::testing_print_choice() = std::move(setup); }
void testing_snapshot_on_signal(std::string path) { detail::snapshot_path() = std::move(path); }
void testing_add_init_script(std::string script) { detail::extra_init_script() += std::move(script); }

}  // namespace fw
