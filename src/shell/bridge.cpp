// Page calls arrive from the web-process extension as user messages that carry the address of the
// frame that made them; replies go back on the message's own reply path. A call's texts and bytes
// are read in place from the message until the barrier has checked them.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <format>

#include "common/diagnostics.hpp"
#include "shell/answer_parts.hpp"
#include "shell/app_inner.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/main_loop.hpp"
#include "shell/object_data.hpp"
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
// own buffer, terminating zero included. Answers are JSON text, written valid and without zero
// bytes; an error text may quote the page or a system call, so it ends at its first zero byte, as
// a C string would, and is made valid here.
void send_reply(WebKitUserMessage* message, bool ok, std::string text) {
  if (!ok) {
    if (auto zero = text.find('\0'); zero != std::string::npos) text.resize(zero);
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
      char* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
      text = fixed;
      g_free(fixed);
    }
  }
  auto* owned = new std::string(std::move(text));
  GBytes* bytes = g_bytes_new_with_free_func(owned->c_str(), owned->size() + 1, free_text, owned);
  GVariant* body = g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, TRUE);
  g_bytes_unref(bytes);
  webkit_user_message_send_reply(message,
                                 webkit_user_message_new(ok ? bridge::kResolve : bridge::kReject, body));
}

// Runs on the main thread, in place when there already.
void on_main(std::function<void()> work) {
  if (on_main_thread()) {
    work();
  } else {
    post_to_main(std::move(work));
  }
}

// A window's calls in flight, kept by its label: a window closed while its calls still wait (on a
// device, say) and built again counts them with the new page's. Main thread only.
std::shared_ptr<limits::InFlight> calls_in_flight(AppInner& app, const std::string& label) {
  auto& calls = app.calls_in_flight[label];
  if (!calls) calls = std::make_shared<limits::InFlight>();
  return calls;
}

// The reply path of one call: its message, and its room among the view's calls in flight, given back
// once the reply has been sent.
struct Reply {
  Reply(WebKitUserMessage* m, WebKitWebView* v, std::uint64_t c, std::string name,
        std::shared_ptr<limits::InFlight> calls)
      : message(WEBKIT_USER_MESSAGE(g_object_ref(m))), call(c), command(std::move(name)), room(std::move(calls)) {
    g_weak_ref_init(&view, v);
  }
  ~Reply() {
    g_weak_ref_clear(&view);
    g_object_unref(message);
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  void send(bool ok, std::string text) {
    send_reply(message, ok, std::move(text));
    room.give_back();
  }

  WebKitUserMessage* message;
  GWeakRef view;
  std::uint64_t call;
  std::string command;
  CallRoom room;
};

// Answers on the main thread, whichever thread resolves: in the reply to the call's message, or in
// parts before it when the answer is larger than one part.
std::shared_ptr<Resolver::Channel> make_channel(std::shared_ptr<Reply> reply, std::size_t answer_limit) {
  // Sends `length` bytes from the writer: in the reply when they fit in one part.
  auto send_written = [reply](std::size_t length, AnswerWriter writer) {
    if (length > bridge::kAnswerPartBytes) {
      auto* target = static_cast<WebKitWebView*>(g_weak_ref_get(&reply->view));
      if (target) {
        send_in_parts(reply->message, target, reply->call, reply->command, length, std::move(writer),
                      std::move(reply->room));
        g_object_unref(target);
      }
      return;
    }
    std::string text;
    if (write_whole(writer, length, text)) {
      reply->send(true, std::move(text));
    } else {
      reply->send(false, command_failed(reply->command));
    }
  };
  auto channel = std::make_shared<Resolver::Channel>();
  channel->command = reply->command;
  channel->answer_limit = answer_limit;
  channel->send = [reply, send_written](bool ok, std::string text) {
    on_main([reply, send_written, ok, text = std::move(text)]() mutable {
      if (!ok || text.size() <= bridge::kAnswerPartBytes) {
        reply->send(ok, std::move(text));
        return;
      }
      // The text is held once, and read a part at a time.
      auto whole = std::make_shared<std::string>(std::move(text));
      auto offset = std::make_shared<std::size_t>(0);
      send_written(whole->size(), [whole, offset](std::string& out, std::size_t max) {
        out.append(*whole, *offset, max);
        *offset += std::min(max, whole->size() - *offset);
      });
    });
  };
  channel->send_written = [send_written](std::size_t length, AnswerWriter writer) {
    on_main([send_written, length, writer = std::move(writer)]() mutable {
      send_written(length, std::move(writer));
    });
  };
  return channel;
}

std::string_view child_text(GVariant* params, gsize index, GVariant*& child) {
  child = g_variant_get_child_value(params, index);
  gsize length = 0;
  const char* text = g_variant_get_string(child, &length);
  return {text, length};
}

gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
  auto* bridge_data = static_cast<BridgeData*>(data);
  auto app = bridge_data->app.lock();
  if (!app) return FALSE;
  const char* name = webkit_user_message_get_name(message);
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!name || std::strcmp(name, bridge::kInvoke) != 0 || !params ||
      !g_variant_is_of_type(params, G_VARIANT_TYPE(bridge::kInvokeType))) {
    diag::print("llamada rechazada: mensaje desconocido de la ventana %s\n", bridge_data->label.c_str());
    send_reply(message, false, "invalid call");
    return TRUE;
  }
  // Borrowed from the message, which outlives this handler; nothing is copied before the barrier.
  GVariant* parts[8] = {};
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
  parts[7] = g_variant_get_child_value(params, 7);
  const std::uint64_t number = g_variant_get_uint64(parts[7]);

  if (token != bridge::session_token()) {
    diag::print("llamada rechazada: %.*s no viene de una vista del shell\n",
                static_cast<int>(std::min<std::size_t>(command.size(), limits::kCommandNameBytes)),
                command.data());
    send_reply(message, false, "invalid call");
  } else {
    // A local page framed by a foreign document gets nothing of a local page's rights.
    const bool local = is_local_url(frame_uri) && is_local_url(top_uri);
    auto reply = std::make_shared<Reply>(message, view, number,
                                         std::string(command.substr(0, limits::kCommandNameBytes + 1)),
                                         calls_in_flight(*app, bridge_data->label));
    IncomingCall call{command, bridge_data->label, frame_uri, local, is_bytes, json, {p, n}, &reply->room};
    Resolver resolver(make_channel(reply, call_limits(*app, command).answer_bytes));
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
