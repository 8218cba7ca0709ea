// Answers too large for one message go to the page in parts: one part in flight at a time, and one
// such answer at a time in each view, so the shell holds no more than a part of an answer being sent
// and the main loop turns between parts. A view holds a few such answers at most.
#pragma once

#include <webkit2/webkit2.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "shell/app.hpp"
#include "shell/page_call.hpp"

namespace kurlo::shell {

// Writes the whole answer into `out`; false when the writer broke its word (wrote nothing, or more
// than it was asked for).
bool write_whole(const AnswerWriter& writer, std::size_t length, std::string& out);

// Sends the `length` bytes that `writer` writes, part by part as the page takes them, then the
// reply to `message` (which it keeps a reference on); the call's `room` among the view's calls in
// flight is held until then. A page that goes away ends the answer; one that already waits for
// limits::kPartedAnswersPerView large answers is refused. Main thread only.
void send_in_parts(WebKitUserMessage* message, WebKitWebView* view, std::uint64_t call, std::string command,
                   std::size_t length, AnswerWriter writer, CallRoom room);

}  // namespace kurlo::shell
