// The native window on Linux: GTK 3 + WebKitGTK.
//
// Threads: everything GTK and WebKit runs on the thread that called run_window (the main thread).
// The only other thread is the close watcher, which touches nothing but the close flag and hands
// its work to the main loop with g_main_context_invoke.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "shell/window.hpp"

namespace olv::shell {
namespace {

using namespace std::chrono_literals;

constexpr auto CLOSE_POLL_INTERVAL = 300ms;
// A page process that dies is replaced by reloading the page, but not forever: a process that
// cannot start at all would otherwise loop.
constexpr int MAX_PAGE_PROCESS_RELOADS = 3;

// Shared by the main-loop callbacks and the watcher. Callbacks hold their own reference, so a
// callback still queued when run_window returns finds the state alive (and the view gone).
struct WindowState {
  WindowLog log;
  WebKitWebView* view = nullptr;  // main thread only; null once the window is destroyed
  std::atomic<bool> close_requested{false};
  // A failed load ends with WebKit loading its own error page for the same address; neither
  // that failure nor the error page is the page being loaded.
  bool load_failed = false;
  bool error_page_next = false;
  bool showing_error_page = false;
  int page_process_reloads = 0;

  // Logging never lets an exception into GTK's C frames.
  void emit(std::string_view level, std::string_view message) noexcept {
    try {
      if (log) log(level, message);
    } catch (...) {
    }
  }
};

using StateRef = std::shared_ptr<WindowState>;

StateRef& state_of(gpointer data) {
  return *static_cast<StateRef*>(data);
}
gpointer new_ref(const StateRef& state) {
  return new StateRef(state);
}
void free_ref(gpointer data) {
  delete static_cast<StateRef*>(data);
}
void free_ref_closure(gpointer data, GClosure*) {
  free_ref(data);
}

template <typename Callback>
void connect(gpointer instance, const char* signal, Callback callback, const StateRef& state) {
  g_signal_connect_data(instance, signal, G_CALLBACK(callback), new_ref(state), free_ref_closure,
                        GConnectFlags{});
}

// --- close button -------------------------------------------------------------------------------

// Runs synchronously inside the close event, so it only raises the flag; returning TRUE cancels
// the close.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  state_of(data)->close_requested.store(true);
  return TRUE;
}

void on_confirmation_checked(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<StateRef> state(static_cast<StateRef*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  const bool shown = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  if (shown)
    (*state)->emit("info", "Window close requested — the page shows its shutdown confirmation");
  else
    (*state)->emit("warning", "Window close requested — the page shows no shutdown confirmation");
}

void on_prompt_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<StateRef> state(static_cast<StateRef*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) g_object_unref(value);
  if (error) {
    (*state)->emit("warning", std::string("Could not trigger shutdown confirmation from window "
                                          "close: ") +
                                  error->message);
    g_error_free(error);
    return;
  }
  (*state)->emit("info", "Window close requested — asked the page to confirm shutdown");
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(source), CONFIRMATION_SHOWN_SCRIPT.data(),
                                      static_cast<gssize>(CONFIRMATION_SHOWN_SCRIPT.size()), nullptr,
                                      nullptr, nullptr, on_confirmation_checked, state.release());
}

// Main loop: asks the current page for its shutdown confirmation.
gboolean prompt_shutdown_in_page(gpointer data) {
  const StateRef& state = state_of(data);
  if (state->view) {
    webkit_web_view_evaluate_javascript(state->view, PROMPT_SHUTDOWN_SCRIPT.data(),
                                        static_cast<gssize>(PROMPT_SHUTDOWN_SCRIPT.size()), nullptr,
                                        nullptr, nullptr, on_prompt_evaluated, new_ref(state));
  }
  return G_SOURCE_REMOVE;
}

// The close watcher: polls the flag, so several presses between two polls give one prompt. The
// page is asked from the main loop, never from inside the close event.
void watch_close_flag(std::stop_token stop, const StateRef& state) {
  std::mutex mutex;
  std::condition_variable_any wake;  // only a stop request wakes it early
  std::unique_lock lock(mutex);
  while (
      !wake.wait_for(lock, stop, CLOSE_POLL_INTERVAL, [&stop] { return stop.stop_requested(); })) {
    if (state->close_requested.exchange(false)) {
      g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, prompt_shutdown_in_page,
                                 new_ref(state), free_ref);
    }
  }
}

// --- page -----------------------------------------------------------------------------------

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  WindowState& state = *state_of(data);
  if (event == WEBKIT_LOAD_STARTED) {
    state.load_failed = false;
    state.showing_error_page = std::exchange(state.error_page_next, false);
  } else if (event == WEBKIT_LOAD_FINISHED && !state.load_failed && !state.showing_error_page) {
    const char* uri = webkit_web_view_get_uri(view);
    state.emit("info", std::string("Window page loaded: ") + (uri ? uri : ""));
  }
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  WindowState& state = *state_of(data);
  state.load_failed = true;
  // A navigation replaced by another one (or turned into a download) is no failure worth a line,
  // and WebKit shows no error page for it.
  const bool interrupted =
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR,
                      WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
      g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
  state.error_page_next = !interrupted;
  if (!interrupted) {
    state.emit("warning", std::string("Window page failed to load: ") + (uri ? uri : "") + ": " +
                              error->message);
  }
  return FALSE;  // WebKit shows its error page
}

const char* termination_reason_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "was terminated";
  }
  return "ended";
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  WindowState& state = *state_of(data);
  std::string message = std::string("Window page process ") + termination_reason_text(reason);
  if (state.page_process_reloads >= MAX_PAGE_PROCESS_RELOADS) {
    state.emit("error", message + "; not reloading again");
    return;
  }
  ++state.page_process_reloads;
  state.emit("error", message + "; reloading the page");
  webkit_web_view_reload(view);
}

void on_destroy(GtkWidget*, gpointer data) {
  state_of(data)->view = nullptr;
  gtk_main_quit();
}

}  // namespace

WindowResult run_window(const WindowOptions& options, const WindowLog& log,
                        const std::function<void()>& on_opened) {
  // GTK would otherwise switch the whole process to the user's locale while the service threads
  // already run: a decimal comma in number formatting and parsing, and a setlocale race.
  gtk_disable_setlocale();
  if (!gtk_init_check(nullptr, nullptr)) return WindowResult::NoDisplay;

  auto state = std::make_shared<WindowState>();
  state->log = log;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);

  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  state->view = view;
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  connect(window, "delete-event", on_delete_event, state);
  connect(window, "destroy", on_destroy, state);
  connect(view, "load-changed", on_load_changed, state);
  connect(view, "load-failed", on_load_failed, state);
  connect(view, "web-process-terminated", on_web_process_terminated, state);

  webkit_web_view_load_uri(view, options.url.c_str());
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(GTK_WIDGET(view));

  // Stopped and joined whenever run_window leaves, also when on_opened throws.
  std::jthread watcher(watch_close_flag, state);
  if (on_opened) on_opened();
  gtk_main();
  return WindowResult::Closed;
}

}  // namespace olv::shell
