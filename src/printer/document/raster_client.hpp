// The shell's side of the rasterising helper: one helper process per document, held to a time and
// memory budget.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/unique_fd.hpp"
#include "printer/document/pages.hpp"
#include "printer/document/raster_protocol.hpp"

namespace kurlo::printer::raster {

struct EngineError {
  bool not_loaded = false;  // the rasteriser or its helper is missing or unusable, for good
  std::string text;         // the rasteriser's error, name and details
};

template <class T>
using EngineResult = std::expected<T, EngineError>;

class Helper {
 public:
  struct Opened {
    int page_count = 0;
  };
  struct PageSize {
    float width = 0, height = 0;
  };

  // Starts the helper in `folder` with the document; it is stopped when this object goes.
  static EngineResult<std::unique_ptr<Helper>> start(const std::filesystem::path& folder,
                                                     const std::vector<std::uint8_t>& pdf,
                                                     const Budget& budget);
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  EngineResult<Opened> open();
  // Whether the helper said it had loaded the rasteriser.
  bool loaded() const { return loaded_; }
  // nullopt when the page cannot be loaded.
  EngineResult<std::optional<PageSize>> load_page(int index);
  // The current page drawn at that size; the pixels stay valid until the next call.
  EngineResult<DeviceBitmap> render(int width, int height);

 private:
  Helper(const Budget& budget) : budget_(budget) {}
  enum class Step { kOpen, kPage };
  EngineResult<Reply> call(const Request& req, Step step);
  std::string stop_and_explain(bool timed_out, Step step, bool document_deadline);
  void reap(int* status);

  Budget budget_;
  std::chrono::steady_clock::time_point document_deadline_;
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd socket_;
  UniqueFd page_fd_;
  std::size_t document_bytes_ = 0;
  bool loaded_ = false;
  const std::uint8_t* mapped_ = nullptr;
  std::size_t mapped_bytes_ = 0;
  std::optional<std::string> stopped_;  // why the helper is no longer there
};

}  // namespace kurlo::printer::raster
