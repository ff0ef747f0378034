/* The baseline of the start-up benchmark: the least WebKitGTK program that
 * shows a web build from plain files, with the same "rendered" signal as the
 * shell (something mounted into #root). Prints "rendered" and stays until
 * it is stopped, so that its memory can be measured.
 *
 *   bare_webkit [--no-acceleration] <build-dir>
 *
 * --no-acceleration sets the web view's hardware acceleration policy to never,
 * as the shell does on its software path.
 */
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit/webkit.h>

static const char* g_root;
static gboolean g_no_acceleration;
static gchar* g_watch; /* the render signal, bench/watch_root.js */

static void serve(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (path == NULL || strcmp(path, "/") == 0 || strcmp(path, "") == 0) path = "/index.html";
  char* file = g_build_filename(g_root, path, NULL);
  gchar* contents = NULL;
  gsize length = 0;
  /* Any path that cannot be read falls back to index.html: a request for /chat/42 with no such
     file still gets the page. Only when index.html is unreadable too does the request end with a
     not-found error. */
  if (!g_file_get_contents(file, &contents, &length, NULL)) {
    g_free(file);
    file = g_build_filename(g_root, "index.html", NULL);
    if (!g_file_get_contents(file, &contents, &length, NULL)) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      g_free(file);
      return;
    }
  }
  gboolean uncertain = FALSE;
  /* The type is guessed from the file name alone (no data is passed), and .js files are always
     sent as text/javascript. */
  char* type = g_content_type_guess(file, NULL, 0, &uncertain);
  char* mime = g_content_type_get_mime_type(type);
  if (g_str_has_suffix(file, ".js")) {
    g_free(mime);
    mime = g_strdup("text/javascript");
  }
  /* The stream takes over contents and frees them with g_free once it is done, so they are not
     freed here. */
  GInputStream* stream = g_memory_input_stream_new_from_data(contents, (gssize)length, g_free);
  webkit_uri_scheme_request_finish(request, stream, (gint64)length, mime);
  g_object_unref(stream);
  g_free(mime);
  g_free(type);
  g_free(file);
}

/* Runs each time the page posts to the "rendered" handler; flushing makes the line reach a pipe at
   once. */
static void on_rendered(WebKitUserContentManager* manager, JSCValue* value, gpointer app) {
  (void)manager;
  (void)value;
  (void)app;
  printf("rendered\n");
  fflush(stdout);
}

/* Registers the bare scheme, both as secure and with serve as its handler, before any view loads
   from it; the content manager gets the "rendered" handler and the watch script. */
static void activate(GtkApplication* app, gpointer data) {
  (void)data;
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "bare");
  webkit_web_context_register_uri_scheme(context, "bare", serve, NULL, NULL);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "rendered", NULL);
  g_signal_connect(content, "script-message-received::rendered", G_CALLBACK(on_rendered), app);
  /* Injected at document start in the top frame, so the watch is in place before anything can
     mount into #root. */
  WebKitUserScript* script = webkit_user_script_new(g_watch, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 840);
  GtkWidget* view = g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, NULL);
  if (g_no_acceleration)
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_window_set_child(GTK_WINDOW(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/");
  gtk_window_present(GTK_WINDOW(window));
}

int main(int argc, char** argv) {
  /* Only two forms are accepted: the flag followed by the directory, or the directory alone. */
  if (argc == 3 && strcmp(argv[1], "--no-acceleration") == 0) {
    g_no_acceleration = TRUE;
    g_root = argv[2];
  } else if (argc == 2) {
    g_root = argv[1];
  } else {
    fprintf(stderr, "usage: bare_webkit [--no-acceleration] <build-dir>\n");
    return 2;
  }
  if (!g_file_get_contents(WATCH_SCRIPT, &g_watch, NULL, NULL)) {
    fprintf(stderr, "bare_webkit: cannot read %s\n", WATCH_SCRIPT);
    return 2;
  }
  GtkApplication* app = gtk_application_new(NULL, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(activate), NULL);
  /* Only the program name goes to GApplication, so the build directory is not taken as a file to
     open. */
  char* args[] = {argv[0], NULL};
  int status = g_application_run(G_APPLICATION(app), 1, args);
  g_object_unref(app);
  g_free(g_watch);
  return status;
}
