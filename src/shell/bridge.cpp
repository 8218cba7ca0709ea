// Page calls arrive from the web-process extension as user messages that carry the address of the
// frame that made them; replies go back on the message's own reply path.
#include <cstdio>
#include <cstring>
#include <format>

#include "shell/app_inner.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/main_loop.hpp"
#include "shell/page_call.hpp"

namespace kurlo::shell {
namespace {

struct BridgeData {
  std::weak_ptr<AppInner> app;
  std::string label;
};

void free_bridge_data(gpointer data, GClosure*) { delete static_cast<BridgeData*>(data); }

std::string valid_utf8(const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  char* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

void send_reply(WebKitUserMessage* message, bool ok, const std::string& text) {
  std::string body = valid_utf8(text);
  WebKitUserMessage* reply =
      webkit_user_message_new(bridge::kReply, g_variant_new("(bs)", ok ? TRUE : FALSE, body.c_str()));
  webkit_user_message_send_reply(message, reply);
}

// Answers on the main thread, whichever thread resolves.
std::shared_ptr<Resolver::Channel> make_channel(WebKitUserMessage* message, std::string command) {
  auto channel = std::make_shared<Resolver::Channel>();
  channel->command = std::move(command);
  g_object_ref(message);
  channel->send = [message](bool ok, std::string text) {
    auto answer = [message, ok, text = std::move(text)] {
      send_reply(message, ok, text);
      g_object_unref(message);
    };
    if (on_main_thread()) {
      answer();
    } else {
      post_to_main(std::move(answer));
    }
  };
  return channel;
}

bool admitted(const AppInner& app, const std::string& command, const CallOrigin& origin) {
  if (app.context.access) return app.context.access(command, origin);
  return origin.local && origin.window_label == "main";
}

gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  auto* bridge_data = static_cast<BridgeData*>(data);
  auto app = bridge_data->app.lock();
  if (!app) return FALSE;
  const char* name = webkit_user_message_get_name(message);
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!name || std::strcmp(name, bridge::kInvoke) != 0 || !params ||
      !g_variant_is_of_type(params, G_VARIANT_TYPE(bridge::kInvokeType))) {
    std::fprintf(stderr, "llamada rechazada: mensaje desconocido de la ventana %s\n",
                 bridge_data->label.c_str());
    send_reply(message, false, "invalid call");
    return TRUE;
  }
  const char *token = nullptr, *command = nullptr, *frame_uri = nullptr, *top_uri = nullptr, *json = nullptr;
  gboolean is_bytes = FALSE;
  GVariant* bytes_v = nullptr;
  g_variant_get(params, "(ssssbs@ay)", &token, &command, &frame_uri, &top_uri, &is_bytes, &json, &bytes_v);
  // A local page framed by a foreign document gets nothing of a local page's rights.
  bool local = is_local_url(frame_uri) && is_local_url(top_uri);
  std::string call_token = token;
  std::string cmd = command;
  std::string frame = frame_uri;
  std::string json_text = json;
  std::vector<std::uint8_t> raw;
  if (is_bytes) {
    gsize n = 0;
    const auto* p = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes_v, &n, 1));
    raw.assign(p, p + n);
  }
  g_variant_unref(bytes_v);
  g_free(const_cast<char*>(token));
  g_free(const_cast<char*>(command));
  g_free(const_cast<char*>(frame_uri));
  g_free(const_cast<char*>(top_uri));
  g_free(const_cast<char*>(json));

  if (call_token != bridge::session_token()) {
    std::fprintf(stderr, "llamada rechazada: %s no viene de una vista del shell\n", cmd.c_str());
    send_reply(message, false, "invalid call");
    return TRUE;
  }

  CallOrigin origin{bridge_data->label, frame, local};
  if (!admitted(*app, cmd, origin)) {
    send_reply(message, false, std::format("Command {} not allowed by ACL", cmd));
    return TRUE;
  }

  Resolver resolver(make_channel(message, cmd));
  dispatch_call(*app, std::move(cmd), bridge_data->label, std::move(frame), is_bytes, json_text,
                std::move(raw), std::move(resolver));
  return TRUE;
}

}  // namespace

void connect_bridge(AppInner& app, WindowEntry& entry) {
  g_signal_connect_data(entry.view, "user-message-received", G_CALLBACK(on_user_message),
                        new BridgeData{app.weak_from_this(), entry.label}, free_bridge_data, GConnectFlags{});
}

}  // namespace kurlo::shell
