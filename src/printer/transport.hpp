// The three byte transports. Each opens its resource, writes the whole stream once and closes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/record.hpp"

namespace kurlo::printer {

inline constexpr std::chrono::milliseconds kTcpConnectTimeout{3000};
inline constexpr std::chrono::milliseconds kTcpSendTimeout{5000};
inline constexpr std::chrono::milliseconds kSerialTimeout{5000};
// Name lookups still running, those that outlived their call (a resolver that does not answer)
// among them; one call more is refused until one of them ends, so a page that calls again and again
// piles up nothing. As many as calls to different devices may make at once, so that while the
// resolver answers, no call ever finds none left.
inline constexpr std::size_t kMaxRunningLookups = 8;

// Only the first resolved address is tried. The name lookup counts within the connect time-out.
Status send_tcp(std::string_view host, std::uint16_t port, std::span<const std::uint8_t> bytes);

// 8N1, no flow control; waits for the output to drain before closing.
Status send_serial(std::string_view port, std::uint32_t baud, std::span<const std::uint8_t> bytes);

// One raw job titled "Ticket" on the spooler queue.
Status spool_raw(std::string_view queue, std::span<const std::uint8_t> bytes);

}  // namespace kurlo::printer
