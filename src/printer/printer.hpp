// What the command layer calls for printing: targets, transports, listing and ESC/POS tickets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/record.hpp"
#include "printer/escpos/cp858.hpp"
#include "printer/escpos/ticket.hpp"
#include "printer/listing.hpp"
#include "printer/target.hpp"
#include "printer/transport.hpp"

namespace kurlo::printer {

// print_raw: the page's bytes, unchanged, to the target; "Datos enviados a {}".
Result<std::string> print_raw_body(const PrinterTarget& target, const std::vector<std::uint8_t>& data);

}  // namespace kurlo::printer
