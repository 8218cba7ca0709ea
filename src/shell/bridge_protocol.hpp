// The messages between the web-process extension and the shell.
#pragma once

#include <string>

namespace kurlo::shell::bridge {

// Page call: (session token, command, frame address, address of the frame's top document, payload
// is bytes, JSON text, bytes).
inline constexpr const char* kInvoke = "kurlo:invoke";
inline constexpr const char* kInvokeType = "(ssssbsay)";
// Answer: (resolved, JSON text of the value or the error text).
inline constexpr const char* kReply = "kurlo:reply";

// Random per process; handed to the extension at start and carried by every call.
const std::string& session_token();

}  // namespace kurlo::shell::bridge
