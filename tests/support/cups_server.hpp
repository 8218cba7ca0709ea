// A private CUPS scheduler for tests: its own folders, a Unix socket, and a capture backend that
// keeps the bytes of every job. Started by the constructor, stopped by the destructor.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/timing.hpp"

namespace kurlo::test {

class CupsServer {
 public:
  struct Job {
    int id = 0;
    std::string title;
    std::string format;  // document-format, "application/vnd.cups-raw" for raw jobs
    std::string state;   // "pending", "processing", "completed", "aborted", ...
  };

  // Starts cupsd and points this process's CUPS clients (CUPS_SERVER, libcups) at it.
  CupsServer();
  ~CupsServer();
  CupsServer(const CupsServer&) = delete;
  CupsServer& operator=(const CupsServer&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::string socket_path() const { return (dir_ / "cups.sock").string(); }

  // A raw queue whose jobs land in capture_dir(name).
  void add_raw_queue(const std::string& name);
  // A "Generic PDF printer" queue: jobs go through the PDF filters and land in capture_dir(name).
  void add_pdf_queue(const std::string& name);
  // A queue on any device address (file:, cups-pdf:, fax:, capture:, socket:...).
  void add_queue(const std::string& name, const std::string& device_uri, const std::string& ppd = {});
  void remove_queue(const std::string& name);

  // Named by the hex of the queue name, as device addresses take only ASCII.
  std::filesystem::path capture_dir(const std::string& queue) const;

  // Every job of the queue, newest first.
  std::vector<Job> jobs(const std::string& queue) const;
  // Waits until the queue's newest job has left the pending and processing states, or until the
  // scheduler and its filters have used no processor time for `timeout`.
  std::optional<Job> wait_for_finished_job(const std::string& queue,
                                           std::chrono::milliseconds timeout = kEventLimit) const;
  // The bytes the capture backend kept for a job, once they are complete.
  std::optional<std::vector<std::uint8_t>> captured(const std::string& queue, int job_id,
                                                    std::chrono::milliseconds timeout = kEventLimit) const;

  // The scheduler's error log, for failure messages.
  std::string error_log() const;

 private:
  void lpadmin(const std::vector<std::string>& args);
  // Processor time (clock ticks) the scheduler and its filters and backends have used so far.
  std::uint64_t work_done() const;

  std::filesystem::path dir_;
  ChildProcess cupsd_;
};

}  // namespace kurlo::test
