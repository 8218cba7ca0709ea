#include "shell/answer_parts.hpp"

#include <algorithm>
#include <deque>
#include <memory>

#include "shell/bridge_protocol.hpp"
#include "shell/call_limits.hpp"
#include "shell/object_data.hpp"
#include "shell/page_call.hpp"

namespace kurlo::shell {
namespace {

struct PartedAnswer {
  PartedAnswer(WebKitUserMessage* m, WebKitWebView* v, std::uint64_t c, std::string name, std::size_t n,
               AnswerWriter w, CallRoom r)
      : message(WEBKIT_USER_MESSAGE(g_object_ref(m))),
        call(c),
        command(std::move(name)),
        length(n),
        writer(std::move(w)),
        room(std::move(r)) {
    g_weak_ref_init(&view, v);
  }
  ~PartedAnswer() {
    g_weak_ref_clear(&view);
    g_object_unref(message);
  }
  PartedAnswer(const PartedAnswer&) = delete;
  PartedAnswer& operator=(const PartedAnswer&) = delete;

  WebKitUserMessage* message;
  GWeakRef view;
  std::uint64_t call;
  std::string command;
  std::size_t length;
  std::size_t sent = 0;
  AnswerWriter writer;
  // Given back as the answer goes, once its reply is sent.
  CallRoom room;
};

struct Queue {
  std::unique_ptr<PartedAnswer> current;
  std::deque<std::unique_ptr<PartedAnswer>> waiting;
};

// Each view has its own queue, so a page that stops taking parts holds up only its own answers; the
// queue goes with the view. Main thread only.
Queue& queue(WebKitWebView* view) { return object_data<Queue>(view, "kurlo-answer-parts"); }

void reject(WebKitUserMessage* message, const std::string& failure) {
  webkit_user_message_send_reply(
      message, webkit_user_message_new(bridge::kReject, g_variant_new_string(failure.c_str())));
}

// Ends the current answer with its reply: the length that went out, or why it stopped (a page
// that went away hears nothing of it).
void finish(Queue& q, bool delivered, const std::string& failure) {
  auto done = std::move(q.current);
  GVariant* body = delivered ? g_variant_new_uint64(done->length) : g_variant_new_string(failure.c_str());
  webkit_user_message_send_reply(
      done->message, webkit_user_message_new(delivered ? bridge::kResolveParts : bridge::kReject, body));
}

void on_part_taken(GObject* source, GAsyncResult* result, gpointer);

// Sends the current answer's next part; false, with the reason in `failure`, when it cannot go on.
bool send_next_part(Queue& q, std::string& failure) {
  PartedAnswer& answer = *q.current;
  auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&answer.view));
  if (!view) {
    failure = "the page went away before its answer";
    return false;
  }
  const std::size_t max = std::min(bridge::kAnswerPartBytes, answer.length - answer.sent);
  std::string part;
  part.reserve(max);
  answer.writer(part, max);
  if (part.empty() || part.size() > max) {
    g_object_unref(view);
    failure = command_failed(answer.command);
    return false;
  }
  answer.sent += part.size();
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, part.data(), part.size(), 1);
  GVariant* body =
      g_variant_new("(tt@ay)", static_cast<guint64>(answer.call), static_cast<guint64>(answer.length), bytes);
  webkit_web_view_send_message_to_page(view, webkit_user_message_new(bridge::kAnswerPart, body), nullptr,
                                       on_part_taken, nullptr);
  g_object_unref(view);
  return true;
}

// Starts waiting answers until one is in flight or none is left.
void pump(Queue& q) {
  while (!q.current && !q.waiting.empty()) {
    q.current = std::move(q.waiting.front());
    q.waiting.pop_front();
    std::string failure;
    if (!send_next_part(q, failure)) finish(q, false, failure);
  }
}

void on_part_taken(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  WebKitUserMessage* taken =
      webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (error) g_error_free(error);
  // The view lives while a message to its page is in flight.
  auto& q = queue(WEBKIT_WEB_VIEW(source));
  // Another document in the view does not know the call.
  const bool known = taken && g_strcmp0(webkit_user_message_get_name(taken), bridge::kAnswerPart) == 0;
  if (taken) g_object_unref(taken);
  if (!known) {
    finish(q, false, "the page went away before its answer");
  } else {
    std::string failure;
    if (q.current->sent == q.current->length) {
      finish(q, true, {});
    } else if (!send_next_part(q, failure)) {
      finish(q, false, failure);
    }
  }
  pump(q);
}

}  // namespace

bool write_whole(const AnswerWriter& writer, std::size_t length, std::string& out) {
  out.clear();
  out.reserve(length);
  while (out.size() < length) {
    const std::size_t before = out.size();
    writer(out, length - before);
    if (out.size() == before || out.size() > length) return false;
  }
  return true;
}

void send_in_parts(WebKitUserMessage* message, WebKitWebView* view, std::uint64_t call, std::string command,
                   std::size_t length, AnswerWriter writer, CallRoom room) {
  auto& q = queue(view);
  // Each waiting answer keeps what its writer reads (an image's pixels), also after the page let the
  // resource go: a page that asks faster than it takes is refused, not queued without end.
  if (q.waiting.size() + (q.current ? 1 : 0) >= limits::kPartedAnswersPerView) {
    reject(message, limits::parted_answers_waiting(command, limits::kPartedAnswersPerView));
    return;
  }
  q.waiting.push_back(std::make_unique<PartedAnswer>(message, view, call, std::move(command), length,
                                                     std::move(writer), std::move(room)));
  pump(q);
}

}  // namespace kurlo::shell
