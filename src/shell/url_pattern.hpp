// Page-origin patterns ("https://*.example.com") and window-label globs of the permission tables.
//
// URL patterns follow the URL Pattern rules for the forms the tables use: each component is literal
// text with "*" wildcards (any run of characters, dots included) and "\" escapes. A left-out port
// means the scheme's default port only; the other components the text leaves out match anything; an
// empty or "/" path, an empty query and an empty fragment are widened to "*". Named groups,
// regular-expression groups and modifiers are refused when compiling.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/record.hpp"
#include "common/url.hpp"

namespace kurlo::shell {

// One pattern component: literal pieces between wildcards.
class ComponentPattern {
 public:
  static ComponentPattern any();
  // `text` holds "*" wildcards and "\" escapes; `lower` folds literal ASCII letters to lower case.
  static Result<ComponentPattern> compile(std::string_view text, bool lower = false);
  bool matches(std::string_view value) const;
  bool is_any() const { return pieces_.size() == 2 && pieces_[0].empty() && pieces_[1].empty(); }

 private:
  // Literal pieces; a wildcard sits between each two. One piece: the whole value must equal it.
  std::vector<std::string> pieces_;
};

class UrlPattern {
 public:
  static Result<UrlPattern> compile(std::string_view text);
  // Whether the address (an absolute URL) is accepted; an address that does not parse is not.
  bool matches(std::string_view address) const;
  bool matches(const Url& url) const;
  const std::string& source() const { return source_; }

 private:
  std::string source_;
  ComponentPattern protocol_, username_, password_, hostname_, port_, pathname_, search_, hash_;
};

// Glob over a whole label, case-sensitive: "*" any run, "?" one character, "[abc]", "[a-z]",
// "[!abc]" classes.
class LabelGlob {
 public:
  static Result<LabelGlob> compile(std::string_view pattern);
  bool matches(std::string_view label) const;
  const std::string& source() const { return source_; }

 private:
  std::string source_;
};

}  // namespace kurlo::shell
