// How long the toolkit takes to build and show a pop-up menu of a given size
// on this machine: the main loop is held from the pop-up call until the frame
// that shows it has been laid out. Prints one row per case; run under a
// display (Xvfb is enough): xvfb-run build/bench/bench/menu_build
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

typedef struct {
  int items;  // in all, spread over `depth` levels
  int depth;
  int text;   // bytes per label
} Case;

static const Case kCases[] = {
    {1, 1, 8},     {16, 1, 32},  {32, 1, 32},   {64, 1, 32},  {128, 1, 32},  {256, 1, 32}, {512, 1, 32},
    {64, 1, 256},  {64, 1, 1024}, {256, 1, 256}, {128, 4, 32},  {256, 8, 32},
};

static GtkWidget* view;
static GMainLoop* loop;
static double shown_at, shown_cpu;

// The process's processor time: what the build costs whatever else the
// machine runs.
static double cpu_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

static void fill(GMenu* menu, int items, int depth, int text) {
  char* label = g_malloc(text + 1);
  memset(label, 'm', text);
  label[text] = 0;
  // At each level one submenu holds the next level; the rest are items.
  int here = depth > 1 ? items / depth : items;
  for (int i = 0; i < here; ++i) g_menu_append(menu, label, "app.none");
  if (depth > 1) {
    GMenu* sub = g_menu_new();
    fill(sub, items - here, depth - 1, text);
    label[0] = (char)('a' + depth);
    g_menu_append_submenu(menu, label, G_MENU_MODEL(sub));
    g_object_unref(sub);
  }
  g_free(label);
}

static gboolean laid_out(gpointer unused) {
  (void)unused;
  shown_at = g_get_monotonic_time() / 1000.0;
  shown_cpu = cpu_ms();
  g_main_loop_quit(loop);
  return G_SOURCE_REMOVE;
}

static double run_case(const Case* c, double* cpu) {
  GMenu* menu = g_menu_new();
  fill(menu, c->items, c->depth, c->text);
  double start = g_get_monotonic_time() / 1000.0, start_cpu = cpu_ms();
  GtkWidget* popover = gtk_popover_menu_new_from_model(G_MENU_MODEL(menu));
  gtk_widget_set_parent(popover, view);
  gtk_popover_popup(GTK_POPOVER(popover));
  // Low priority: runs once layout and drawing of the pop-up are done.
  g_idle_add_full(G_PRIORITY_LOW, laid_out, NULL, NULL);
  g_main_loop_run(loop);
  double took = shown_at - start;
  *cpu = shown_cpu - start_cpu;
  gtk_popover_popdown(GTK_POPOVER(popover));
  gtk_widget_unparent(popover);
  g_object_unref(menu);
  return took;
}

int main(void) {
  gtk_init();
  loop = g_main_loop_new(NULL, FALSE);
  GtkWidget* window = gtk_window_new();
  view = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_window_set_child(GTK_WINDOW(window), view);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_window_present(GTK_WINDOW(window));
  g_idle_add_full(G_PRIORITY_LOW, laid_out, NULL, NULL);
  g_main_loop_run(loop);
  printf("%8s %6s %6s %10s %10s\n", "items", "depth", "text", "wall ms", "cpu ms");
  for (size_t i = 0; i < G_N_ELEMENTS(kCases); ++i) {
    const Case* c = &kCases[i];
    double best = 1e9, best_cpu = 1e9;
    for (int round = 0; round < 3; ++round) {
      double cpu = 0;
      double t = run_case(c, &cpu);
      if (t < best) best = t;
      if (cpu < best_cpu) best_cpu = cpu;
      if (t > 5000) break;  // one slow round says enough
    }
    printf("%8d %6d %6d %10.1f %10.1f\n", c->items, c->depth, c->text, best, best_cpu);
    fflush(stdout);
  }
  return 0;
}
