#include "shell/page_call.hpp"

#include <cstdio>
#include <format>

#include "shell/app_inner.hpp"
#include "shell/builtins.hpp"

namespace kurlo::shell {
namespace {

// The DOM builder of the JSON library, stopped as soon as a value opens one level too many. The
// parser itself keeps its levels on the heap; only walks of the result recurse.
class BoundedDom {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit BoundedDom(Json& out) : dom_(out, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return open() && dom_.start_object(n); }
  bool key(string_t& v) {
    if (depth_ == 1) top_key_ = v;
    return dom_.key(v);
  }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& e) {
    return dom_.parse_error(position, token, e);
  }

  bool too_deep() const { return too_deep_; }
  const std::string& top_key() const { return top_key_; }

 private:
  bool open() {
    if (++depth_ > kMaxArgumentDepth) too_deep_ = true;
    return !too_deep_;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  std::string top_key_;
};

}  // namespace

std::string command_failed(std::string_view command) {
  return std::format("Command {} failed with an internal error", command);
}

std::string arguments_too_deep(std::string_view command, std::string_view key) {
  if (key.empty())
    return std::format("invalid args for command `{}`: nested deeper than {} levels", command,
                       kMaxArgumentDepth);
  return std::format("invalid args `{}` for command `{}`: nested deeper than {} levels", key, command,
                     kMaxArgumentDepth);
}

Result<Json> parse_arguments(std::string_view command, std::string_view json_text) {
  Json out;
  BoundedDom dom(out);
  const bool ok = Json::sax_parse(json_text, &dom, nlohmann::detail::input_format_t::json, true, false);
  if (dom.too_deep()) return fail(arguments_too_deep(command, dom.top_key()));
  // The extension sends what the engine's JSON.stringify made; anything else reads as no arguments.
  if (!ok) return Json::object();
  return out;
}

std::string report_failure(std::string_view command, std::exception_ptr error) {
  std::string what = "error desconocido";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::fprintf(stderr, "la orden %.*s terminó por un error: %s\n", static_cast<int>(command.size()),
               command.data(), what.c_str());
  return command_failed(command);
}

void dispatch_call(AppInner& app, std::string command, std::string window_label, std::string frame_url,
                   bool is_bytes, std::string_view json_text, std::vector<std::uint8_t> bytes,
                   Resolver resolver) {
  guard_call(command, resolver, [&] {
    std::variant<Json, std::vector<std::uint8_t>> payload;
    if (is_bytes) {
      payload = std::move(bytes);
    } else {
      auto parsed = parse_arguments(command, json_text.empty() ? "{}" : json_text);
      if (!parsed) {
        resolver.reject(std::move(parsed.error()));
        return;
      }
      payload = std::move(*parsed);
    }
    Call call{command, std::move(payload), app.handle(), std::move(window_label), std::move(frame_url),
              resolver};
    bool handled = false;
    if (std::string_view(command).starts_with(kBuiltinPrefix)) {
      const auto& builtins = builtin_commands();
      if (auto it = builtins.find(command); it != builtins.end()) {
        it->second(app, call);
        handled = true;
      }
    } else {
      handled = app.handler && app.handler(call);
    }
    if (!handled) resolver.reject(std::format("Command {} not found", command));
  });
}

}  // namespace kurlo::shell
