#include "printer/messages.hpp"
#include "printer/printer.hpp"

namespace kurlo::printer {

Result<std::string> print_raw_body(const PrinterTarget& target, const std::vector<std::uint8_t>& data) {
  if (auto sent = send_to_target(target, data); !sent) return fail(sent.error());
  return msg::raw_sent(destination_text(target));
}

}  // namespace kurlo::printer
