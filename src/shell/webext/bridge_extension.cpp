// Runs inside WebKit's web process. Gives every frame the page API and sends each call to the shell
// with the addresses of the frame that made it and of its top document, read here natively so that a
// page cannot forge them.
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "shell/bridge_protocol.hpp"
#include "shell/object_data.hpp"

namespace {

namespace bridge = kurlo::shell::bridge;
namespace limits = kurlo::shell::limits;

std::string g_token;
// The application's rows of the call limits; the names live in g_limit_names.
std::vector<std::string> g_limit_names;
std::vector<limits::CommandLimit> g_limits;

constexpr const char* kBootstrap = R"JS(
(function (post) {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__KURLO_DESKTOP__')) return;
  const listeners = new Map();
  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      let bytes = null;
      let json = '{}';
      if (args instanceof ArrayBuffer) {
        bytes = new Uint8Array(args);
      } else if (ArrayBuffer.isView(args)) {
        bytes = new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      } else {
        try {
          json = JSON.stringify(args === undefined ? {} : args);
        } catch (e) {
          reject(String(e));
          return;
        }
        if (json === undefined) json = '{}';
      }
      post(String(command), json, bytes, function (ok, text) {
        if (!ok) { reject(text); return; }
        let value;
        try { value = JSON.parse(text); } catch (e) { reject(String(e)); return; }
        resolve(value);
      });
    });
  }
  // The shell learns of each listener, so events go only to windows that wait for them.
  function listen(name, handler) {
    if (typeof handler !== 'function') return Promise.reject('handler must be a function');
    const event = String(name);
    return invoke('builtin:event|listen', { event: event }).then(function (id) {
      listeners.set(id, { name: event, handler: handler });
      return function () {
        if (!listeners.delete(id)) return Promise.resolve(null);
        return invoke('builtin:event|unlisten', { event: event, id: id });
      };
    });
  }
  function unlisten(fn) { return typeof fn === 'function' ? fn() : Promise.resolve(null); }
  function dispatch(message) {
    for (const entry of Array.from(listeners.values())) {
      if (entry.name !== message.event) continue;
      try { entry.handler({ event: message.event, payload: message.payload }); } catch (e) { console.error(e); }
    }
  }
  function emit(name, payload) { return invoke('builtin:event|emit', { event: String(name), payload: payload }); }
  function emitTo(target, name, payload) {
    return invoke('builtin:event|emit_to', { target: target, event: String(name), payload: payload });
  }
  // api.window.isMaximized(args) calls "builtin:window|is_maximized" with args.
  function group(name) {
    return new Proxy(Object.freeze({}), {
      get: function (_, key) {
        if (typeof key !== 'string' || key === 'then') return undefined;
        const command = 'builtin:' + name + '|' + key.replace(/[A-Z]/g, function (c) { return '_' + c.toLowerCase(); });
        return function (args) { return invoke(command, args); };
      },
    });
  }
  const api = Object.freeze({
    core: Object.freeze({ invoke: invoke }),
    event: Object.freeze({ listen: listen, unlisten: unlisten, emit: emit, emitTo: emitTo, __dispatch: dispatch }),
    app: group('app'), image: group('image'), menu: group('menu'), path: group('path'),
    resources: group('resources'), tray: group('tray'), webview: group('webview'), window: group('window'),
    shell: group('shell'),
  });
  Object.defineProperty(window, '__KURLO_DESKTOP__', { value: api, writable: false, configurable: false, enumerable: false });
})
)JS";

struct PendingCall;

// A page's calls waiting for their answer: by number, since the parts of an answer name the call
// they belong to, and counted against the limits of calls in flight. The count lives as long as the
// page, across its documents: a call of a document that went away still waits in the shell.
struct PageCalls {
  std::unordered_map<std::uint64_t, PendingCall*> pending;
  limits::InFlight in_flight;
};

std::shared_ptr<PageCalls> page_calls(WebKitWebPage* page) {
  auto& calls = kurlo::shell::object_data<std::shared_ptr<PageCalls>>(page, "kurlo-page-calls");
  if (!calls) calls = std::make_shared<PageCalls>();
  return calls;
}

struct PendingCall {
  JSCValue* callback;
  std::uint64_t number = 0;
  std::shared_ptr<PageCalls> calls;
  // What its arguments take, counted among the page's calls in flight.
  std::size_t size = 0;
  // An answer that comes in parts, as far as it has come.
  std::string parts;
};

// Numbered from a random start: after a process swap, parts of an answer to the old document's call
// must not match a call of the new document that has the same number.
std::uint64_t g_last_call = (std::uint64_t{g_random_int()} << 32) | g_random_int();

void settle(JSCValue* callback, bool ok, const char* text) {
  JSCValue* result =
      jsc_value_function_call(callback, G_TYPE_BOOLEAN, ok ? TRUE : FALSE, G_TYPE_STRING, text, G_TYPE_NONE);
  if (result) g_object_unref(result);
}

void answer(PendingCall* pending, bool ok, const char* text) {
  pending->calls->pending.erase(pending->number);
  pending->calls->in_flight.give_back(pending->size);
  settle(pending->callback, ok, text);
  g_object_unref(pending->callback);
  delete pending;
}

// A part of an answer: kept with its call, and taken, which lets the shell send the next.
gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), bridge::kAnswerPart) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  PendingCall* pending = nullptr;
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(bridge::kAnswerPartType))) {
    guint64 number = 0, whole = 0;
    GVariant* bytes = nullptr;
    g_variant_get(params, "(tt@ay)", &number, &whole, &bytes);
    const auto calls = page_calls(page);
    if (auto it = calls->pending.find(number); it != calls->pending.end()) {
      pending = it->second;
      gsize length = 0;
      const auto* data = static_cast<const char*>(g_variant_get_fixed_array(bytes, &length, 1));
      // Room for the whole answer at once: it is not moved as it grows.
      if (pending->parts.empty()) pending->parts.reserve(whole);
      pending->parts.append(data, length);
    }
    g_variant_unref(bytes);
  }
  // A call this page does not know (it went away with an earlier document) stops the answer.
  webkit_user_message_send_reply(
      message, webkit_user_message_new(pending ? bridge::kAnswerPart : bridge::kUnknownCall, nullptr));
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
  // Before anything of the page: the shell hears of it first, however busy the page keeps it later.
  GVariant* params = g_variant_new(bridge::kWebProcessType, g_token.c_str(), static_cast<gint32>(getpid()));
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(bridge::kWebProcess, params), nullptr, nullptr,
                                       nullptr);
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<PendingCall*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  if (!reply) {
    answer(pending, false, error ? error->message : "the shell did not answer");
    if (error) g_error_free(error);
    return;
  }
  const char* name = webkit_user_message_get_name(reply);
  GVariant* params = webkit_user_message_get_parameters(reply);
  const bool resolved = g_strcmp0(name, bridge::kResolve) == 0;
  const bool rejected = g_strcmp0(name, bridge::kReject) == 0;
  if ((resolved || rejected) && params && g_variant_is_of_type(params, G_VARIANT_TYPE_STRING)) {
    // Read in place: the page's string is the only copy made here.
    answer(pending, resolved, g_variant_get_string(params, nullptr));
  } else if (g_strcmp0(name, bridge::kResolveParts) == 0 && params &&
             g_variant_is_of_type(params, G_VARIANT_TYPE_UINT64) &&
             g_variant_get_uint64(params) == pending->parts.size() &&
             g_utf8_validate(pending->parts.data(), static_cast<gssize>(pending->parts.size()), nullptr) &&
             pending->parts.find('\0') == std::string::npos) {
    std::string text = std::move(pending->parts);
    answer(pending, true, text.c_str());
  } else {
    answer(pending, false, "invalid answer from the shell");
  }
  g_object_unref(reply);
}

// Each page keeps its main frame here, set when the main frame's window object is made.
constexpr const char* kMainFrameKey = "kurlo-main-frame";

// The document a frame shows, as the extension knows it: its window, and the address it was committed
// at. Calls are judged by that address, never by one the frame has only asked for: the frame's own URI
// property follows navigations that have only started, and a frame that asks for an admitted address
// which then never commits (a download, a 204 answer, a slow server) would be judged by it. The
// address is read when the document's window object is made, and again only when the frame's URI
// property has moved since (a navigation started or committed, the same document's address changed
// by history or fragment) or the frame shows another window than the one read. A document without an
// address of its own (about:blank, about:srcdoc) is read at every call: what document.open writes
// into it takes the address of the document that wrote it. document.open into a document that has
// an address of its own moves it only to an address of its own origin, whose scripts reach it anyway.
struct FrameDocument {
  // Identity only: never used to reach the window.
  JSGlobalContextRef window = nullptr;
  std::string address;
  // The frame's URI property when `address` was read.
  std::string seen;
};

FrameDocument& frame_document(WebKitFrame* frame) {
  return kurlo::shell::object_data<FrameDocument>(frame, "kurlo-document");
}

// The window of the document the frame shows now; null once the frame is gone.
JSGlobalContextRef window_of(WebKitFrame* frame) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  return webkit_frame_get_javascript_global_context(frame);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

std::string frame_uri(WebKitFrame* frame) {
  const char* uri = webkit_frame_get_uri(frame);
  return uri ? uri : "";
}

std::string text_of(JSCContext* context, JSCValue* value) {
  std::string text;
  if (value && jsc_value_is_string(value) && !jsc_context_get_exception(context)) {
    char* chars = jsc_value_to_string(value);
    text = chars;
    g_free(chars);
  }
  jsc_context_clear_exception(context);
  return text;
}

// `location.href` read in a world of our own, which no page script can reach.
WebKitScriptWorld* own_world() {
  static WebKitScriptWorld* world = webkit_script_world_new();
  return world;
}

std::string read_address(WebKitFrame* frame) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, own_world());
  if (!context) return {};
  JSCValue* href = jsc_context_evaluate(context, "location.href", -1);
  std::string url = text_of(context, href);
  if (href) g_object_unref(href);
  g_object_unref(context);
  return url;
}

// The committed address of the document `frame` shows, whose window is `window`.
const std::string& document_address(WebKitFrame* frame, JSGlobalContextRef window) {
  FrameDocument& document = frame_document(frame);
  const char* uri = webkit_frame_get_uri(frame);
  if (document.window != window || document.seen != (uri ? uri : "") || document.address.starts_with("about:")) {
    document.window = window;
    document.seen = uri ? uri : "";
    document.address = read_address(frame);
  }
  return document.address;
}

// A document's window object was made (or made again): its address now, read through the window's
// own `location`, which no page script can replace or redefine.
void document_shown(WebKitFrame* frame, JSCContext* context) {
  FrameDocument& document = frame_document(frame);
  document.window = window_of(frame);
  document.seen = frame_uri(frame);
  JSCValue* global = jsc_context_get_global_object(context);
  JSCValue* location = jsc_value_object_get_property(global, "location");
  JSCValue* href = location && jsc_value_is_object(location) ? jsc_value_object_get_property(location, "href") : nullptr;
  document.address = text_of(context, href);
  if (href) g_object_unref(href);
  if (location) g_object_unref(location);
  g_object_unref(global);
}

// The page API's native side in one document: the frame it was made in and that document's window.
struct FrameBinding {
  GWeakRef frame;
  GWeakRef page;
  JSGlobalContextRef window;
};

void free_binding(gpointer data) {
  auto* b = static_cast<FrameBinding*>(data);
  g_weak_ref_clear(&b->frame);
  g_weak_ref_clear(&b->page);
  delete b;
}

// The addresses a call is judged by: the calling frame's committed document and its top document's.
// False when the calling document is no longer shown (its frame went away or shows another
// document): a page that kept a reference to the old document's API does not get the new one's
// rights, nor the old one's.
bool call_addresses(const FrameBinding& binding, WebKitWebPage* page, std::string& frame_address,
                    std::string& top_address) {
  auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(const_cast<GWeakRef*>(&binding.frame)));
  if (!frame) return false;
  const bool shown = window_of(frame) == binding.window;
  if (shown) {
    frame_address = document_address(frame, binding.window);
    if (webkit_frame_is_main_frame(frame)) {
      top_address = frame_address;
    } else if (auto* top = static_cast<WebKitFrame*>(g_object_get_data(G_OBJECT(page), kMainFrameKey))) {
      top_address = document_address(top, window_of(top));
    }
  }
  g_object_unref(frame);
  return shown;
}

void post(GPtrArray* args, gpointer data) {
  auto* binding = static_cast<FrameBinding*>(data);
  if (args->len < 4) return;
  auto* command_v = static_cast<JSCValue*>(args->pdata[0]);
  auto* json_v = static_cast<JSCValue*>(args->pdata[1]);
  auto* bytes_v = static_cast<JSCValue*>(args->pdata[2]);
  auto* callback_v = static_cast<JSCValue*>(args->pdata[3]);
  if (!jsc_value_is_function(callback_v)) return;

  auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&binding->page));
  std::string frame_address, top_address;
  if (!page || !call_addresses(*binding, page, frame_address, top_address)) {
    settle(callback_v, false, "the page is gone");
    if (page) g_object_unref(page);
    return;
  }
  char* command = jsc_value_to_string(command_v);
  bool is_bytes = jsc_value_is_typed_array(bytes_v);
  gsize length = 0;
  const void* data_ptr = is_bytes ? jsc_value_typed_array_get_data(bytes_v, &length) : nullptr;
  char* json = is_bytes ? g_strdup("{}") : jsc_value_to_string(json_v);
  // The shell refuses these too; refusing here keeps such a call from crossing to it at all.
  const std::size_t size = is_bytes ? length : std::strlen(json);
  const std::string_view name(command);
  const auto calls = page_calls(page);
  std::optional<std::string> refused;
  std::size_t weight = 0;
  if (name.size() > limits::kCommandNameBytes) {
    refused = limits::command_name_too_long();
  } else if (const auto limit = limits::limits_for(name, g_limits).argument_bytes; size > limit) {
    refused = limits::arguments_too_large(name, limit);
  } else {
    weight = is_bytes ? size : limits::argument_weight({json, size});
    refused = calls->in_flight.take(name, weight);
  }
  if (refused) {
    settle(callback_v, false, refused->c_str());
  } else {
    auto* pending = new PendingCall{JSC_VALUE(g_object_ref(callback_v)), ++g_last_call, calls, weight, {}};
    calls->pending.emplace(pending->number, pending);
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data_ptr, data_ptr ? length : 0, 1);
    GVariant* params =
        g_variant_new("(ssssbs@ayt)", g_token.c_str(), command, frame_address.c_str(), top_address.c_str(),
                      is_bytes ? TRUE : FALSE, json, bytes, static_cast<guint64>(pending->number));
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(bridge::kInvoke, params), nullptr,
                                         on_reply, pending);
  }
  g_free(command);
  g_free(json);
  g_object_unref(page);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (webkit_frame_is_main_frame(frame))
    g_object_set_data_full(G_OBJECT(page), kMainFrameKey, g_object_ref(frame), g_object_unref);
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  document_shown(frame, context);
  auto* binding = new FrameBinding{{}, {}, window_of(frame)};
  g_weak_ref_init(&binding->frame, frame);
  g_weak_ref_init(&binding->page, page);
  // A window kept for the next document (a frame's first, empty document followed by one of its
  // origin) already holds the page API, whose binding names the same window; this one then goes
  // unused.
  JSCValue* native =
      jsc_value_new_function_variadic(context, nullptr, G_CALLBACK(post), binding, free_binding, G_TYPE_NONE);
  JSCValue* bootstrap = jsc_context_evaluate(context, kBootstrap, -1);
  if (bootstrap && jsc_value_is_function(bootstrap)) {
    JSCValue* done = jsc_value_function_call(bootstrap, JSC_TYPE_VALUE, native, G_TYPE_NONE);
    if (done) g_object_unref(done);
  }
  if (bootstrap) g_object_unref(bootstrap);
  g_object_unref(native);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               GVariant* user_data) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  if (user_data && g_variant_is_of_type(user_data, G_VARIANT_TYPE(bridge::kSettingsType))) {
    const char* token = nullptr;
    GVariantIter* rows = nullptr;
    g_variant_get(user_data, "(&sa(stt))", &token, &rows);
    g_token = token;
    const char* command = nullptr;
    guint64 argument_bytes = 0, answer_bytes = 0;
    g_limit_names.reserve(g_variant_iter_n_children(rows));
    while (g_variant_iter_next(rows, "(&stt)", &command, &argument_bytes, &answer_bytes)) {
      g_limit_names.emplace_back(command);
      g_limits.push_back({g_limit_names.back(), static_cast<std::size_t>(argument_bytes),
                          static_cast<std::size_t>(answer_bytes)});
    }
    g_variant_iter_free(rows);
  }
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
