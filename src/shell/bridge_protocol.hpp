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
// is bytes, JSON text, bytes).
inline constexpr const char* kInvoke = "kurlo:invoke";
inline constexpr const char* kInvokeType = "(ssssbsay)";
// Answers: one string, the JSON text of the value or the error text. The string is the whole
// message body, so a large answer travels in the buffer it was written to.
inline constexpr const char* kResolve = "kurlo:resolve";
inline constexpr const char* kReject = "kurlo:reject";

// Random per process; handed to the extension at start and carried by every call.
const std::string& session_token();

// The extension's settings (kSettingsType), a new floating reference.
GVariant* extension_settings(std::span<const limits::CommandLimit> rows);

}  // namespace kurlo::shell::bridge
