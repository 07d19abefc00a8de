// The native window on Linux: GTK 3 + WebKitGTK.
//
// Threads: everything GTK and WebKit runs on the thread that called run_window (the main thread).
// The other threads are the close watcher, which touches nothing but the close flag, and one
// thread per native call (a dialog, then perhaps minutes of hashing).  Both hand their GTK work
// to the main loop with g_main_context_invoke and never touch a widget themselves.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "shell/window.hpp"
#include "shell/window_policy.hpp"

namespace olv::shell {
namespace {

using namespace std::chrono_literals;

constexpr auto CLOSE_POLL_INTERVAL = 300ms;
// A page process that dies is replaced by reloading the page, but not forever: a process that
// cannot start at all would otherwise loop.
constexpr int MAX_PAGE_PROCESS_RELOADS = 3;

struct DialogRequest;

// Shared by the main-loop callbacks and the watcher. Callbacks hold their own reference, so a
// callback still queued when run_window returns finds the state alive (and the view gone).
struct WindowState {
  WindowLog log;
  WebKitWebView* view = nullptr;  // main thread only; null once the window is destroyed
  GtkWindow* window = nullptr;    // main thread only; null once the window is destroyed
  std::atomic<bool> close_requested{false};
  std::atomic<bool> fullscreen{false};
  // The Studio's own origin: the only one the window shows and the bridge answers.
  std::string studio_origin;
  bool links_in_system_browser = true;
  NativeCall native_call;

  // The last address the top frame committed to, for any thread.
  mutable std::mutex uri_mutex;
  std::string committed_uri;

  // Dialogs shown and not yet answered; answered with nothing when the window goes.
  std::mutex dialogs_mutex;
  std::set<std::shared_ptr<DialogRequest>> open_dialogs;
  bool closing = false;

  // The native calls' threads: each ends once its answer is handed to the main loop.
  std::mutex calls_mutex;
  std::list<std::thread> calls;
  std::list<std::thread::id> finished_calls;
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
                                      static_cast<gssize>(CONFIRMATION_SHOWN_SCRIPT.size()),
                                      nullptr, nullptr, nullptr, on_confirmation_checked,
                                      state.release());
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

// --- dialogs ----------------------------------------------------------------------------------

// One open or save dialog asked for by a native call's thread, answered on the main loop.
struct DialogRequest {
  bool save = false;
  std::string title;
  std::string suggested_name;
  FileFilters filters;
  std::promise<std::optional<std::filesystem::path>> promise;
  std::atomic<bool> answered{false};

  void answer(std::optional<std::filesystem::path> path) {
    if (!answered.exchange(true)) promise.set_value(std::move(path));
  }
};

struct DialogJob {
  StateRef state;
  std::shared_ptr<DialogRequest> request;
};

void forget_dialog(WindowState& state, const std::shared_ptr<DialogRequest>& request) {
  std::lock_guard lock(state.dialogs_mutex);
  state.open_dialogs.erase(request);
}

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogJob> job(static_cast<DialogJob*>(data));
  std::optional<std::filesystem::path> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = std::filesystem::path(file);
      g_free(file);
    }
  }
  job->request->answer(std::move(path));
  forget_dialog(*job->state, job->request);
  g_object_unref(dialog);
}

// Main loop: shows the dialog, modal on the window; the answer comes through its response.
gboolean show_dialog(gpointer data) {
  std::unique_ptr<DialogJob> job(static_cast<DialogJob*>(data));
  WindowState& state = *job->state;
  DialogRequest& request = *job->request;
  if (!state.window) {
    request.answer(std::nullopt);
    return G_SOURCE_REMOVE;
  }
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      request.title.c_str(), state.window,
      request.save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
      request.save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  for (const auto& filter : request.filters) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter.label.c_str());
    for (const auto& pattern : filter.patterns)
      gtk_file_filter_add_pattern(f, any_case_pattern(pattern).c_str());
    gtk_file_chooser_add_filter(chooser, f);  // takes the floating reference
  }
  if (request.save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), job.release());
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return G_SOURCE_REMOVE;
}

gboolean toggle_fullscreen_in_window(gpointer data) {
  WindowState& state = *state_of(data);
  if (state.window) {
    if (state.fullscreen.load())
      gtk_window_unfullscreen(state.window);
    else
      gtk_window_fullscreen(state.window);
  }
  return G_SOURCE_REMOVE;
}

// What the native functions see of the window, from their own threads.
class GtkWindowServices final : public WindowServices {
 public:
  explicit GtkWindowServices(StateRef state) : state_(std::move(state)) {}

  std::optional<std::filesystem::path> open_file(std::string_view title,
                                                 const FileFilters& filters) override {
    return ask(false, title, "", filters);
  }
  std::optional<std::filesystem::path> save_file(std::string_view title,
                                                 std::string_view suggested_name,
                                                 const FileFilters& filters) override {
    return ask(true, title, suggested_name, filters);
  }
  void toggle_fullscreen() override {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, toggle_fullscreen_in_window,
                               new_ref(state_), free_ref);
  }

 private:
  std::optional<std::filesystem::path> ask(bool save, std::string_view title,
                                           std::string_view suggested, const FileFilters& filters) {
    auto request = std::make_shared<DialogRequest>();
    request->save = save;
    request->title = title;
    request->suggested_name = suggested;
    request->filters = filters;
    auto answer = request->promise.get_future();
    {
      std::lock_guard lock(state_->dialogs_mutex);
      if (state_->closing) return std::nullopt;
      state_->open_dialogs.insert(request);
    }
    g_main_context_invoke(nullptr, show_dialog, new DialogJob{state_, request});
    return answer.get();
  }

  StateRef state_;
};

// --- native call bridge -------------------------------------------------------------------------

struct ReplyJob {
  StateRef state;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  bool ok;
  std::string text;
};

void free_reply_job(gpointer data) {
  auto* job = static_cast<ReplyJob*>(data);
  webkit_script_message_reply_unref(job->reply);
  g_object_unref(job->context);
  delete job;
}

// Main loop: hands a call's answer to the page.
gboolean deliver_reply(gpointer data) {
  auto* job = static_cast<ReplyJob*>(data);
  if (job->ok) {
    JSCValue* value = jsc_value_new_string(job->context, job->text.c_str());
    webkit_script_message_reply_return_value(job->reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(job->reply, job->text.c_str());
  }
  return G_SOURCE_REMOVE;
}

// Joins the threads of calls that have ended.  Calls lock held.
void reap_finished_calls(WindowState& state) {
  for (const auto id : state.finished_calls) {
    for (auto it = state.calls.begin(); it != state.calls.end(); ++it) {
      if (it->get_id() == id) {
        it->join();
        state.calls.erase(it);
        break;
      }
    }
  }
  state.finished_calls.clear();
}

void run_native_call(StateRef state, std::string request, WebKitScriptMessageReply* reply,
                     JSCContext* context) {
  GtkWindowServices services(state);
  auto* job = new ReplyJob{state, reply, context, false, {}};
  try {
    job->text = state->native_call(request, services);
    job->ok = true;
  } catch (const std::exception& e) {
    job->text = e.what();
  } catch (...) {
    job->text = "native call failed";
  }
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, deliver_reply, job, free_reply_job);
  std::lock_guard lock(state->calls_mutex);
  state->finished_calls.push_back(std::this_thread::get_id());
}

bool is_studio_page(const WindowState& state) {
  if (!state.view) return false;
  const char* uri = webkit_web_view_get_uri(state.view);
  return uri && web_origin(uri) == state.studio_origin;
}

// A call from the bridge world of a top frame.  Answered on a thread of its own, so that neither
// a dialog nor hashing holds up the window.
gboolean on_native_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  const StateRef& state = state_of(data);
  // The bridge script is only injected into the Studio's pages; the page on show is checked
  // again, as it may have changed since the call was made.
  if (!is_studio_page(*state) || !state->native_call || !jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "native functions are not available");
    return TRUE;
  }
  gchar* text = jsc_value_to_string(value);
  std::string request(text ? text : "");
  g_free(text);
  webkit_script_message_reply_ref(reply);
  JSCContext* context = jsc_value_get_context(value);
  g_object_ref(context);
  std::lock_guard lock(state->calls_mutex);
  reap_finished_calls(*state);
  state->calls.emplace_back(run_native_call, state, std::move(request), reply, context);
  return TRUE;
}

void install_bridge(WebKitUserContentManager* manager, const WindowOptions& options,
                    const StateRef& state) {
  if (!options.native_call) return;
  const std::string world(BRIDGE_WORLD);
  const std::string handler(BRIDGE_HANDLER);
  connect(manager, ("script-message-with-reply-received::" + handler).c_str(), on_native_message,
          state);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, handler.c_str(),
                                                                         world.c_str());
  // Top frame only, and only on the Studio's own address.
  const std::string allowed = user_script_pattern(state->studio_origin);
  const gchar* allow_list[] = {allowed.c_str(), nullptr};
  const std::string source = bridge_world_script(options.native_functions, state->studio_origin);
  WebKitUserScript* script = webkit_user_script_new_for_world(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), allow_list, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

// --- navigation ---------------------------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WindowState& state = *state_of(data);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw ? raw : "";
  const bool clicked =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      webkit_navigation_action_is_user_gesture(action);
  const Navigation verdict = decide_navigation(uri, state.studio_origin, clicked);
  if (verdict == Navigation::Allow) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    // Never a second window: a page of the Studio asked for in a new one opens in this one.
    webkit_policy_decision_ignore(decision);
    webkit_web_view_load_uri(view, uri.c_str());
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (verdict == Navigation::OpenExternal && state.links_in_system_browser) {
    GError* error = nullptr;
    if (gtk_show_uri_on_window(state.window, uri.c_str(), GDK_CURRENT_TIME, &error)) {
      state.emit("info", "Window opened " + uri + " in the system browser");
    } else {
      state.emit("warning", "Could not open " + uri + " in the system browser: " +
                                (error ? error->message : "unknown error"));
    }
    if (error) g_error_free(error);
    return TRUE;
  }
  state.emit("warning", "Window refused to open " + uri + ": not the Studio's own address");
  return TRUE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  WindowState& state = *state_of(data);
  const bool now = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  if (state.fullscreen.exchange(now) != now)
    state.emit("info", now ? "Window is fullscreen" : "Window left fullscreen");
  return FALSE;
}

// --- control handle -----------------------------------------------------------------------------

struct ScriptJob {
  StateRef state;
  std::string body;
  std::function<void(bool, std::string)> done;
};

void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ScriptJob> job(static_cast<ScriptJob*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (error) {
    job->done(false, error->message);
    g_error_free(error);
    return;
  }
  gchar* text = value && jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  job->done(text != nullptr, text ? text : "the script gave no text");
  g_free(text);
  if (value) g_object_unref(value);
}

gboolean start_script(gpointer data) {
  std::unique_ptr<ScriptJob> job(static_cast<ScriptJob*>(data));
  if (!job->state->view) {
    job->done(false, "the window is gone");
    return G_SOURCE_REMOVE;
  }
  const std::string wrapped = "return (async () => {\n" + job->body +
                              "\n})().then((v) => JSON.stringify(v === undefined ? null : v));";
  WebKitWebView* view = job->state->view;
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), static_cast<gssize>(wrapped.size()), nullptr, nullptr, nullptr,
      nullptr, on_script_done, job.release());
  return G_SOURCE_REMOVE;
}

class GtkWindowControl final : public WindowControl {
 public:
  explicit GtkWindowControl(StateRef state) : state_(std::move(state)) {}
  void run_script(std::string body, std::function<void(bool, std::string)> done) override {
    g_main_context_invoke(nullptr, start_script,
                          new ScriptJob{state_, std::move(body), std::move(done)});
  }
  bool is_fullscreen() const override { return state_->fullscreen.load(); }
  std::string current_uri() const override {
    std::lock_guard lock(state_->uri_mutex);
    return state_->committed_uri;
  }

 private:
  StateRef state_;
};

// --- page -----------------------------------------------------------------------------------

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  WindowState& state = *state_of(data);
  if (event == WEBKIT_LOAD_STARTED) {
    state.load_failed = false;
    state.showing_error_page = std::exchange(state.error_page_next, false);
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    const char* uri = webkit_web_view_get_uri(view);
    std::lock_guard lock(state.uri_mutex);
    state.committed_uri = uri ? uri : "";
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
  state_of(data)->window = nullptr;
  gtk_main_quit();
}

// Once the loop has ended: dialogs still waiting are answered as cancelled, and every call's
// thread is joined (a hash under way finishes first).
void end_native_calls(WindowState& state) {
  {
    std::lock_guard lock(state.dialogs_mutex);
    state.closing = true;
    for (const auto& request : state.open_dialogs) request->answer(std::nullopt);
    state.open_dialogs.clear();
  }
  std::list<std::thread> calls;
  {
    std::lock_guard lock(state.calls_mutex);
    calls.swap(state.calls);
  }
  for (auto& call : calls) call.join();
}

}  // namespace

WindowResult run_window(const WindowOptions& options, const WindowLog& log,
                        const std::function<void(WindowControl&)>& on_opened) {
  // GTK would otherwise switch the whole process to the user's locale while the service threads
  // already run: a decimal comma in number formatting and parsing, and a setlocale race.
  gtk_disable_setlocale();
  if (!gtk_init_check(nullptr, nullptr)) return WindowResult::NoDisplay;

  auto state = std::make_shared<WindowState>();
  state->log = log;
  state->studio_origin = web_origin(options.url).value_or("");
  state->links_in_system_browser = options.links_in_system_browser;
  state->native_call = options.native_call;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  state->window = GTK_WINDOW(window);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  install_bridge(content, options, state);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  g_object_unref(content);  // the view holds it
  state->view = view;
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  connect(window, "delete-event", on_delete_event, state);
  connect(window, "destroy", on_destroy, state);
  connect(window, "window-state-event", on_window_state, state);
  connect(view, "load-changed", on_load_changed, state);
  connect(view, "load-failed", on_load_failed, state);
  connect(view, "web-process-terminated", on_web_process_terminated, state);
  connect(view, "decide-policy", on_decide_policy, state);

  webkit_web_view_load_uri(view, options.url.c_str());
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(GTK_WIDGET(view));

  // Stopped and joined whenever run_window leaves, also when on_opened throws.
  std::jthread watcher(watch_close_flag, state);
  struct CallsEnd {
    WindowState& state;
    ~CallsEnd() { end_native_calls(state); }
  } calls_end{*state};
  GtkWindowControl control(state);
  if (on_opened) on_opened(control);
  gtk_main();
  return WindowResult::Closed;
}

}  // namespace olv::shell
