// The messages between the web-process extension and the shell.
#pragma once

#include <glib.h>

#include <span>
#include <string>

#include "shell/call_limits.hpp"

namespace kurlo::shell::bridge {

// Handed to the extension at start: (session token, the application's rows of the call limits as
// (command, argument bytes, answer bytes)).
inline constexpr const char* kSettingsType = "(sa(stt))";

// Page call: (session token, command, frame address, address of the frame's top document, payload
// is bytes, JSON text, bytes, the call's number among its web process's calls).
inline constexpr const char* kInvoke = "kurlo:invoke";
inline constexpr const char* kInvokeType = "(ssssbsayt)";

// Answers, as the reply to the call's message: one string, the JSON text of the value or the error
// text. The string is the whole message body, so the answer travels in the buffer it was written to.
inline constexpr const char* kResolve = "kurlo:resolve";
inline constexpr const char* kReject = "kurlo:reject";

// A larger answer goes to the page in parts of at most kAnswerPartBytes: each a message (call
// number, the answer's whole length, bytes) that the extension replies to once it has taken the
// part, and only then the next; after the last, the call's reply (the answer's length again).
// Neither side holds more than a part of it in flight.
inline constexpr const char* kAnswerPart = "kurlo:answer-part";
inline constexpr const char* kAnswerPartType = "(ttay)";
// The extension's reply to a part of an answer to a call it does not know: the shell stops.
inline constexpr const char* kUnknownCall = "kurlo:unknown-call";
inline constexpr const char* kResolveParts = "kurlo:resolve-parts";
inline constexpr std::size_t kAnswerPartBytes = 2u << 20;

// The web process that shows a page, from that process as the page is made: (session token, its
// process id), so that the shell's memory guard can end it from a thread of its own.
inline constexpr const char* kWebProcess = "kurlo:web-process";
inline constexpr const char* kWebProcessType = "(si)";

// Random per process; handed to the extension at start and carried by every call.
const std::string& session_token();

// The extension's settings (kSettingsType), a new floating reference.
GVariant* extension_settings(std::span<const limits::CommandLimit> rows);

}  // namespace kurlo::shell::bridge
