/*
 * Turns accelerator text such as "CmdOrCtrl+Shift+Q" into a GDK key value and modifier mask.
 * parse_accelerator splits the text on "+", maps every token but the last to a modifier bit and
 * passes the last to key_from_name, which returns 0 for anything it cannot name. An unknown
 * modifier or key fails the whole parse with an error naming the text.
 */
#include "shell/builtins/menu/accelerator.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>
#include <vector>

namespace kurlo::shell::builtins {
namespace {

// Goes through unsigned char so bytes above 127 never reach tolower as negative values; names and
// modifiers then match in any case.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A one-character token is lower-cased first, so "Q" gives the key of "q"; shift comes only from
// an explicit Shift modifier.
guint key_from_name(std::string_view token) {
  if (token.size() == 1)
    return gdk_unicode_to_keyval(static_cast<guint32>(std::tolower(static_cast<unsigned char>(token[0]))));
  static const std::pair<std::string_view, guint> names[] = {{"enter", GDK_KEY_Return},
                                                             {"return", GDK_KEY_Return},
                                                             {"space", GDK_KEY_space},
                                                             {"tab", GDK_KEY_Tab},
                                                             {"backspace", GDK_KEY_BackSpace},
                                                             {"delete", GDK_KEY_Delete},
                                                             {"escape", GDK_KEY_Escape},
                                                             {"esc", GDK_KEY_Escape},
                                                             {"up", GDK_KEY_Up},
                                                             {"down", GDK_KEY_Down},
                                                             {"left", GDK_KEY_Left},
                                                             {"right", GDK_KEY_Right},
                                                             {"home", GDK_KEY_Home},
                                                             {"end", GDK_KEY_End},
                                                             {"pageup", GDK_KEY_Page_Up},
                                                             {"pagedown", GDK_KEY_Page_Down},
                                                             {"insert", GDK_KEY_Insert},
                                                             {"plus", GDK_KEY_plus},
                                                             {"minus", GDK_KEY_minus}};
  std::string l = lower(token);
  for (const auto& [name, key] : names)
    if (l == name) return key;
  // F1 to F24; longer digit runs ("F99999999999") are no key at all.
  if (l.size() >= 2 && l.size() <= 3 && l[0] == 'f' && std::all_of(l.begin() + 1, l.end(), ::isdigit)) {
    // "F5" gives n = 5 and GDK_KEY_F1 + 4, which is GDK_KEY_F5, as the function keys are numbered
    // in a row; "F0" and "F25" give no key.
    int n = 0;
    std::from_chars(l.data() + 1, l.data() + l.size(), n);
    if (n >= 1 && n <= 24) return GDK_KEY_F1 + static_cast<guint>(n - 1);
  }
  return 0;
}

}  // namespace

// Both outputs are cleared first, so a failed parse leaves key 0 and no modifiers.
Status parse_accelerator(std::string_view text, guint& key, GdkModifierType& mods) {
  key = 0;
  mods = GdkModifierType{};
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  // Runs once past the last "+" so a trailing empty token is kept: "Ctrl+" yields "Ctrl" and "",
  // and the empty key then fails.
  while (start <= text.size()) {
    std::size_t end = text.find('+', start);
    // A "+" that is the final character and starts its token is the key itself: in "Ctrl++" the
    // second "+" sits at 5, equal to start, so the token becomes "+".
    if (end == start && end != std::string_view::npos && end + 1 == text.size())
      end = text.size();  // "Ctrl++"
    if (end == std::string_view::npos) end = text.size();
    tokens.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (tokens.empty()) return fail(msg::bad_accelerator(text));
  // Cmd and Command set the Control bit; a repeated modifier only sets its bit again.
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    std::string m = lower(tokens[i]);
    if (m == "ctrl" || m == "control" || m == "cmdorctrl" || m == "commandorcontrol" || m == "cmd" ||
        m == "command") {
      mods = static_cast<GdkModifierType>(mods | GDK_CONTROL_MASK);
    } else if (m == "shift") {
      mods = static_cast<GdkModifierType>(mods | GDK_SHIFT_MASK);
    } else if (m == "alt" || m == "option") {
      mods = static_cast<GdkModifierType>(mods | GDK_MOD1_MASK);
    } else if (m == "super" || m == "meta") {
      mods = static_cast<GdkModifierType>(mods | GDK_SUPER_MASK);
    } else {
      return fail(msg::bad_accelerator(text));
    }
  }
  key = key_from_name(tokens.back());
  if (key == 0 || key == GDK_KEY_VoidSymbol) return fail(msg::bad_accelerator(text));
  return {};
}

}  // namespace kurlo::shell::builtins
