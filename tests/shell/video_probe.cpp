// Plays one video in the window's web engine and says whether frames came out.
//
//   video_probe <video address> [seconds] [snapshot.png]
//
// Loads a page holding only a muted, autoplaying <video> of that address (the page's origin is
// the video's, as on the Studio page), then asks the page every 200 ms for the video's state.
// Exits 0 once the video shows a picture and its time has moved past 0.5 s, 1 when it reports
// an error or the time runs out, 2 on a usage error.  Prints the last state it saw.  With a
// snapshot path, a picture of what the web view shows once the video plays is written there.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr const char* STATE_SCRIPT =
    "(() => { const v = document.getElementById('v');"
    " return JSON.stringify({time: v.currentTime, ready: v.readyState, width: v.videoWidth,"
    " error: v.error ? v.error.code + ' ' + (v.error.message || '') : null}); })()";

struct Probe {
  WebKitWebView* view = nullptr;
  std::string snapshot_path;
  std::string last_state = "(no answer yet)";
  int exit_code = 1;
  bool finished = false;
  bool snapshot_pending = false;
};

void finish(Probe& probe, int code) {
  if (probe.finished) return;
  probe.finished = true;
  probe.exit_code = code;
  gtk_main_quit();
}

// A small reader of the one JSON object the page answers: enough for four known members.
double number_after(const std::string& text, const std::string& key) {
  const auto at = text.find("\"" + key + "\":");
  if (at == std::string::npos) return 0;
  return std::strtod(text.c_str() + at + key.size() + 3, nullptr);
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  auto& probe = *static_cast<Probe*>(data);
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (surface == nullptr) {
    std::fprintf(stderr, "video_probe: no snapshot: %s\n", error ? error->message : "?");
    if (error) g_error_free(error);
  } else {
    if (cairo_surface_write_to_png(surface, probe.snapshot_path.c_str()) != CAIRO_STATUS_SUCCESS)
      std::fprintf(stderr, "video_probe: could not write %s\n", probe.snapshot_path.c_str());
    cairo_surface_destroy(surface);
  }
  finish(probe, 0);  // the video played; the picture is for people to look at
}

void on_state(GObject* source, GAsyncResult* result, gpointer data) {
  auto& probe = *static_cast<Probe*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    probe.last_state = std::string("script failed: ") + (error ? error->message : "?");
    if (error) g_error_free(error);
    return;
  }
  char* text = jsc_value_to_string(value);
  probe.last_state = text ? text : "";
  g_free(text);
  g_object_unref(value);
  if (probe.last_state.find("\"error\":null") == std::string::npos) {
    finish(probe, 1);
  } else if (number_after(probe.last_state, "width") > 0 && number_after(probe.last_state, "time") > 0.5) {
    if (probe.snapshot_path.empty()) return finish(probe, 0);
    if (probe.finished || probe.snapshot_pending) return;
    probe.snapshot_pending = true;
    webkit_web_view_get_snapshot(probe.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 nullptr, on_snapshot, &probe);
  }
}

gboolean poll_state(gpointer data) {
  auto& probe = *static_cast<Probe*>(data);
  if (probe.finished) return G_SOURCE_REMOVE;
  webkit_web_view_evaluate_javascript(probe.view, STATE_SCRIPT, -1, nullptr, nullptr, nullptr,
                                      on_state, &probe);
  return G_SOURCE_CONTINUE;
}

gboolean time_out(gpointer data) {
  finish(*static_cast<Probe*>(data), 1);
  return G_SOURCE_REMOVE;
}

// The page's origin: scheme, host and port of the video's address.
std::string origin_of(const std::string& address) {
  const auto scheme_end = address.find("://");
  if (scheme_end == std::string::npos) return {};
  const auto path = address.find('/', scheme_end + 3);
  return path == std::string::npos ? address + "/" : address.substr(0, path + 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: video_probe <video address> [seconds] [snapshot.png]\n");
    return 2;
  }
  const std::string address = argv[1];
  const int seconds = argc >= 3 ? std::atoi(argv[2]) : 15;
  const std::string origin = origin_of(address);
  if (origin.empty() || seconds <= 0) {
    std::fprintf(stderr, "video_probe: not an address: %s\n", address.c_str());
    return 2;
  }
  gtk_init(&argc, &argv);

  Probe probe;
  if (argc == 4) probe.snapshot_path = argv[3];
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 320);
  probe.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  WebKitSettings* settings = webkit_web_view_get_settings(probe.view);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(probe.view));
  gtk_widget_show_all(window);

  // The address is the test's own (a loopback Studio); it goes into the page as an attribute.
  std::string escaped;
  for (char c : address) {
    if (c == '"') escaped += "&quot;";
    else if (c == '&') escaped += "&amp;";
    else if (c == '<') escaped += "&lt;";
    else escaped += c;
  }
  const std::string page = "<!doctype html><video id=\"v\" muted autoplay playsinline src=\"" +
                           escaped + "\" style=\"width:100%\"></video>";
  webkit_web_view_load_html(probe.view, page.c_str(), origin.c_str());

  g_timeout_add(200, poll_state, &probe);
  g_timeout_add_seconds(static_cast<guint>(seconds), time_out, &probe);
  gtk_main();

  std::printf("%s\n", probe.last_state.c_str());
  gtk_widget_destroy(window);
  return probe.exit_code;
}
