// Ticket encoding throughput, and the time from print_escpos to the last byte at a loopback
// printer.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "printer/escpos/ticket.hpp"

namespace {

using kurlo::Json;
using kurlo::printer::ThermalPrintRequest;

// A 60-line receipt with a centred title, a 576-dot logo of 120 rows, a QR code and a barcode.
ThermalPrintRequest receipt(std::uint16_t port) {
  // The logo has 576 / 8 = 72 bytes per row, and 72 × 120 = 8640 bytes. The (i * 37) & 0xFF
  // pattern gives varied but repeatable bits.
  Json lines = Json::array();
  Json bits = Json::array();
  for (int i = 0; i < 576 / 8 * 120; ++i) bits.push_back((i * 37) & 0xFF);
  lines.push_back({{"text", ""}, {"image", {{"width", 576}, {"height", 120}, {"bits", bits}}}});
  lines.push_back(
      {{"text", "Panadería La Espiga"}, {"center", true}, {"double_height", true}, {"bold", true}});
  // This adds 54 item lines; those with i = 0, 10, …, 50, six in all, are bold.
  for (int i = 0; i < 54; ++i)
    lines.push_back({{"text", "1 x Café con leche grande           € 2,50"}, {"bold", i % 10 == 0}});
  lines.push_back({{"text", "TOTAL                         € 135,00"}, {"double_width", true}});
  lines.push_back({{"text", ""}, {"qr", "https://factura.example/t/2f6c1a9e-5d0b-4c7e-9a31-0c2d4f8e7b15"}});
  lines.push_back({{"text", ""}, {"barcode", "4006381333931"}, {"barcode_format", "ean13"}});
  lines.push_back({{"text", "¡Gracias por su compra!"}, {"center", true}});
  ThermalPrintRequest req;
  // read_value parses the JSON into req the same way a page request would be. A failure throws
  // with its error text. The port comes from the caller.
  auto ok = read_value(Json{{"target", {{"kind", "network"}, {"host", "127.0.0.1"}, {"port", port}}},
                            {"lines", lines},
                            {"open_drawer", true}},
                       req);
  if (!ok) throw std::runtime_error(ok.error());
  return req;
}

// The port is never contacted, since only encode_ticket runs here. Summing each stream's size
// gives bytes per second. The last encode, which sets the stream_bytes counter, runs outside the
// timed loop.
void BM_EncodeReceipt(benchmark::State& state) {
  const auto req = receipt(9100);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto stream = kurlo::printer::encode_ticket(req);
    bytes += stream.size();
    benchmark::DoNotOptimize(stream.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["stream_bytes"] = static_cast<double>(kurlo::printer::encode_ticket(req).size());
}
BENCHMARK(BM_EncodeReceipt);

// A loopback printer that counts what it reads and reports each finished connection.
class LoopbackPrinter {
 public:
  // sin_port is left at 0 by value-initialisation, so the kernel picks a free loopback port;
  // getsockname reads it back into port_.
  LoopbackPrinter() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Connections are served one at a time: each is read to EOF, closed, and only then counted
    // under the mutex, so a count means every byte arrived.
    thread_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // accept4 fails once the destructor shuts the socket down, which ends the thread.
        if (c < 0) return;
        while (read(c, buf, sizeof buf) > 0) {
        }
        close(c);
        std::lock_guard lock(m_);
        ++finished_;
        cv_.notify_all();
      }
    });
  }
  // shutdown wakes the blocked accept4 so join can return; the descriptor is closed only after the
  // thread is done.
  ~LoopbackPrinter() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Blocks until at least n connections have been read to their end.
  void wait_for(std::size_t n) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return finished_ >= n; });
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t finished_ = 0;
};

// UseRealTime, because each iteration also waits for the printer thread. The time runs from
// print_escpos until the nth connection has been fully read.
void BM_PrintReceiptToLoopback(benchmark::State& state) {
  LoopbackPrinter printer;
  const auto req = receipt(printer.port());
  std::size_t n = 0;
  for (auto _ : state) {
    auto r = kurlo::printer::print_escpos(req);
    if (!r) state.SkipWithError(r.error().c_str());
    printer.wait_for(++n);
  }
}
BENCHMARK(BM_PrintReceiptToLoopback)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
