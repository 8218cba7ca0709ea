// Page calls arrive from the web-process extension as user messages that carry the address of the
// frame that made them; replies go back on the message's own reply path. A call's texts and bytes
// are read in place from the message until the barrier has checked them.
#include <algorithm>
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

void free_text(gpointer text) { delete static_cast<std::string*>(text); }

// The answer becomes the message's one string without a copy: the variant's bytes are the text's
// own buffer, terminating zero included. Answers are JSON text written valid; an error text may
// carry what a system call said, so it is made valid here.
void send_reply(WebKitUserMessage* message, bool ok, std::string text) {
  if (!ok && !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    char* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    text = fixed;
    g_free(fixed);
  }
  auto* owned = new std::string(std::move(text));
  GBytes* bytes = g_bytes_new_with_free_func(owned->c_str(), owned->size() + 1, free_text, owned);
  GVariant* body = g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, TRUE);
  g_bytes_unref(bytes);
  webkit_user_message_send_reply(message,
                                 webkit_user_message_new(ok ? bridge::kResolve : bridge::kReject, body));
}

// Answers on the main thread, whichever thread resolves.
std::shared_ptr<Resolver::Channel> make_channel(WebKitUserMessage* message, std::string command,
                                                std::size_t answer_limit) {
  auto channel = std::make_shared<Resolver::Channel>();
  channel->command = std::move(command);
  channel->answer_limit = answer_limit;
  g_object_ref(message);
  channel->send = [message](bool ok, std::string text) {
    auto answer = [message, ok, text = std::move(text)]() mutable {
      send_reply(message, ok, std::move(text));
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

std::string_view child_text(GVariant* params, gsize index, GVariant*& child) {
  child = g_variant_get_child_value(params, index);
  gsize length = 0;
  const char* text = g_variant_get_string(child, &length);
  return {text, length};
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
  // Borrowed from the message, which outlives this handler; nothing is copied before the barrier.
  GVariant* parts[7] = {};
  const std::string_view token = child_text(params, 0, parts[0]);
  const std::string_view command = child_text(params, 1, parts[1]);
  const std::string_view frame_uri = child_text(params, 2, parts[2]);
  const std::string_view top_uri = child_text(params, 3, parts[3]);
  parts[4] = g_variant_get_child_value(params, 4);
  const bool is_bytes = g_variant_get_boolean(parts[4]);
  const std::string_view json = child_text(params, 5, parts[5]);
  parts[6] = g_variant_get_child_value(params, 6);
  gsize n = 0;
  const auto* p = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(parts[6], &n, 1));

  if (token != bridge::session_token()) {
    std::fprintf(stderr, "llamada rechazada: %.*s no viene de una vista del shell\n",
                 static_cast<int>(std::min<std::size_t>(command.size(), limits::kCommandNameBytes)),
                 command.data());
    send_reply(message, false, "invalid call");
  } else {
    // A local page framed by a foreign document gets nothing of a local page's rights.
    const bool local = is_local_url(frame_uri) && is_local_url(top_uri);
    IncomingCall call{command, bridge_data->label, frame_uri, local, is_bytes, json, {p, n}};
    Resolver resolver(make_channel(message, std::string(command.substr(0, limits::kCommandNameBytes + 1)),
                                   call_limits(*app, command).answer_bytes));
    receive_call(*app, call, std::move(resolver));
  }
  for (GVariant* part : parts)
    if (part) g_variant_unref(part);
  return TRUE;
}

}  // namespace

GVariant* bridge::extension_settings(std::span<const limits::CommandLimit> rows) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(stt)"));
  for (const auto& row : rows) {
    const std::string name(row.command);
    g_variant_builder_add(&list, "(stt)", name.c_str(), static_cast<guint64>(row.argument_bytes),
                          static_cast<guint64>(row.answer_bytes));
  }
  return g_variant_new("(sa(stt))", session_token().c_str(), &list);
}

void connect_bridge(AppInner& app, WindowEntry& entry) {
  g_signal_connect_data(entry.view, "user-message-received", G_CALLBACK(on_user_message),
                        new BridgeData{app.weak_from_this(), entry.label}, free_bridge_data, GConnectFlags{});
}

}  // namespace kurlo::shell
