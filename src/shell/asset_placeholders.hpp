// Texts the build step writes into pages and the asset server replaces by fresh nonces per response.
#pragma once

namespace kurlo::shell {

inline constexpr const char* kScriptNoncePlaceholder = "__KURLO_SCRIPT_NONCE_b1f0c2__";
inline constexpr const char* kStyleNoncePlaceholder = "__KURLO_STYLE_NONCE_b1f0c2__";

}  // namespace kurlo::shell
