// Page printing through the rasteriser library built next to the shell, onto a recording device.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <format>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "printer/document/document.hpp"
#include "printer/document/pages.hpp"
#include "support/document_pdf.hpp"

namespace kurlo::printer {
namespace {

// print_pdf_pages is given the build folder, where the rasteriser library and its helper are
// built.
const std::filesystem::path kLibraryFolder = KURLO_BINARY_DIR;

// A drawn page copied without the device's row padding, so row y starts at byte y × width × 4.
struct RecordedPage {
  int width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // BGRA, tightly packed
  // Blue, green, red of one pixel.
  std::array<int, 3> at(int x, int y) const {
    // No bounds check: x and y must lie inside the page.
    const auto* p = &pixels[(std::size_t(y) * width + x) * 4];
    return {p[0], p[1], p[2]};
  }
};

// Shared by the opener and each device it makes, so the test can still read it after the device is
// released.
struct DeviceLog {
  std::vector<std::string> calls;
  std::vector<RecordedPage> pages;
  std::string opened;
};

// The default area is 4800 × 6600; -1 in refuse_page or fail_draw means that call never fails.
struct DeviceScript {
  int horz = 4800, vert = 6600;
  bool start_document = true;
  int refuse_page = -1;  // start_page fails for this page (0-based, counted over the job)
  int fail_draw = -1;    // draw fails for this page
  bool end_document = true;
};

class RecordingDevice : public PrintDevice {
 public:
  RecordingDevice(std::shared_ptr<DeviceLog> log, DeviceScript script)
      : log_(std::move(log)), script_(script) {}
  // Logging the destruction shows that print_pdf_pages releases the device last, after every other
  // call.
  ~RecordingDevice() override { log_->calls.push_back("released"); }
  std::pair<int, int> printable_area() override { return {script_.horz, script_.vert}; }
  bool start_document(const std::string& name) override {
    log_->calls.push_back("start_document " + name);
    return script_.start_document;
  }
  bool start_page() override {
    log_->calls.push_back("start_page");
    // page_ counts draw calls only, so refuse_page 1 refuses the start_page that follows the first
    // drawn page.
    return page_ != script_.refuse_page;
  }
  bool draw(const DeviceBitmap& b) override {
    log_->calls.push_back(std::format("draw {}x{}", b.width, b.height));
    RecordedPage page{b.width, b.height, {}};
    // Rows are copied one at a time because the stride may be wider than width × 4.
    for (int y = 0; y < b.height; ++y)
      page.pixels.insert(page.pixels.end(), b.pixels + std::size_t(y) * b.stride,
                         b.pixels + std::size_t(y) * b.stride + std::size_t(b.width) * 4);
    log_->pages.push_back(std::move(page));
    // The page is recorded even when its draw is made to fail; the post-increment compares the
    // index before this page is counted.
    return page_++ != script_.fail_draw;
  }
  void end_page() override { log_->calls.push_back("end_page"); }
  bool end_document() override {
    log_->calls.push_back("end_document");
    return script_.end_document;
  }

 private:
  std::shared_ptr<DeviceLog> log_;
  DeviceScript script_;
  int page_ = 0;
};

DeviceOpener recording(std::shared_ptr<DeviceLog> log, DeviceScript script = {}) {
  // Records the printer name asked for and hands back a fresh device writing to the same log.
  return [log, script](const std::string& name) -> std::unique_ptr<PrintDevice> {
    log->opened = name;
    return std::make_unique<RecordingDevice>(log, script);
  };
}

DocumentJob job_for(const std::string& pdf, std::uint16_t copies = 1) {
  return DocumentJob{"Oficina", std::vector<std::uint8_t>(pdf.begin(), pdf.end()), "Factura", copies};
}

// Three small pages told apart by where their black mark stands.
std::string three_pages() {
  std::vector<test::PdfPage> pages;
  for (int i = 0; i < 3; ++i) pages.push_back({100, 100, {{10.0 + 30 * i, 10, 20, 80}}});
  return test::make_pdf(pages);
}

// Samples the middle row at x = 20 + 30i page units scaled to the bitmap width, and answers the
// first black sample as 1 to 3, or 0 if none. At 300 pixels wide the samples fall at x = 60, 150
// and 240.
int mark_of(const RecordedPage& page) {
  for (int i = 0; i < 3; ++i) {
    const int x = (20 + 30 * i) * page.width / 100;
    if (page.at(x, page.height / 2) == std::array<int, 3>{0, 0, 0}) return i + 1;
  }
  return 0;
}

// The three calls each page should produce, in order.
std::vector<std::string> page_calls(int pages, const std::string& size) {
  std::vector<std::string> calls;
  for (int i = 0; i < pages; ++i) calls.insert(calls.end(), {"start_page", "draw " + size, "end_page"});
  return calls;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(DocumentPages, LetterPageFillsThePrintableAreaWidthAtTheTopLeft) {
  auto log = std::make_shared<DeviceLog>();
  // A red square at the page's top-left corner and a blue one at its bottom-right.
  const auto pdf =
      test::make_pdf({{612, 792, {{0, 0, 61.2, 79.2, 1, 0, 0}, {550.8, 712.8, 61.2, 79.2, 0, 0, 1}}}});
  auto r = print_pdf_pages(kLibraryFolder, job_for(pdf), recording(log));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(log->opened, "Oficina");
  // Letter fits by width: 4800 / 612 ≈ 7.843 is smaller than 6600 / 792 ≈ 8.333, so the height is
  // 792 × 7.843 ≈ 6211.8, truncated to 6211.
  EXPECT_EQ(log->calls, concat(concat({"start_document Factura"}, page_calls(1, "4800x6211")),
                               {"end_document", "released"}));
  const auto& page = log->pages.at(0);
  // at answers blue, green, red, so the red square reads {0, 0, 255} near the top-left and the
  // blue one {255, 0, 0} near the bottom-right.
  EXPECT_EQ(page.at(10, 10), (std::array<int, 3>{0, 0, 255}));
  EXPECT_EQ(page.at(4790, 6200), (std::array<int, 3>{255, 0, 0}));
  EXPECT_EQ(page.at(2400, 3100), (std::array<int, 3>{255, 255, 255}));
  // Byte 3 is the alpha of the first pixel.
  EXPECT_EQ(page.pixels[3], 255);  // opaque
}

TEST(DocumentPages, CopiesAreCollated) {
  auto log = std::make_shared<DeviceLog>();
  // A 300 × 300 area scales each 100-point page by 3.
  ASSERT_TRUE(print_pdf_pages(kLibraryFolder, job_for(three_pages(), 2), recording(log, {300, 300})));
  std::vector<int> marks;
  for (const auto& p : log->pages) marks.push_back(mark_of(p));
  // Collated: the whole document repeats for each copy, all inside one start_document and one
  // end_document.
  EXPECT_EQ(marks, (std::vector<int>{1, 2, 3, 1, 2, 3}));
  EXPECT_EQ(log->calls.front(), "start_document Factura");
  EXPECT_EQ(std::count(log->calls.begin(), log->calls.end(), "end_document"), 1);
}

TEST(DocumentPages, ZeroPageDocumentIsAnEmptyJob) {
  auto log = std::make_shared<DeviceLog>();
  ASSERT_TRUE(print_pdf_pages(kLibraryFolder, job_for(test::make_pdf({})), recording(log)));
  // A document without pages still opens and ends a print job.
  EXPECT_EQ(log->calls, (std::vector<std::string>{"start_document Factura", "end_document", "released"}));
}

TEST(DocumentPages, FailuresEndTheDocumentWithoutCancelling) {
  const std::string pdf = three_pages();
  struct Case {
    std::string name;
    DeviceScript script;
    std::string text;
    std::vector<std::string> calls;
  } cases[] = {
      {"no printable width", {0, 300}, "La impresora Oficina no informó su área de impresión", {"released"}},
      {"negative height", {300, -1}, "La impresora Oficina no informó su área de impresión", {"released"}},
      {"document refused",
       {300, 300, false},
       "La impresora Oficina no aceptó el documento",
       {"start_document Factura", "released"}},
      {"second page refused",
       {300, 300, true, 1},
       "La impresora rechazó la página",
       concat(concat({"start_document Factura"}, page_calls(1, "300x300")),
              {"start_page", "end_document", "released"})},
      {"second page not sent",
       {300, 300, true, -1, 1},
       "No se pudo mandar la página a la impresora",
       concat(concat({"start_document Factura"}, page_calls(2, "300x300")), {"end_document", "released"})},
      {"finished document refused",
       {300, 300, true, -1, -1, false},
       "La impresora Oficina no aceptó el documento",
       concat(concat({"start_document Factura"}, page_calls(3, "300x300")), {"end_document", "released"})},
  };
  // An area check fails before start_document; a refused start_document gets no end_document; any
  // later failure still ends the document. A refused page gets no end_page, while a page whose
  // draw failed still does.
  for (const auto& c : cases) {
    auto log = std::make_shared<DeviceLog>();
    auto r = print_pdf_pages(kLibraryFolder, job_for(pdf), recording(log, c.script));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.text) << c.name;
    EXPECT_EQ(log->calls, c.calls) << c.name;
  }
}

TEST(DocumentPages, MissingPrinterAndUnreadableDocument) {
  // An opener that finds no device answers the printer-not-found text.
  auto none = [](const std::string&) -> std::unique_ptr<PrintDevice> { return nullptr; };
  auto r = print_pdf_pages(kLibraryFolder, job_for(three_pages()), none);
  EXPECT_EQ(r.error(), "No se encontró la impresora Oficina");

  // A damaged document is refused before the printer is touched.
  auto log = std::make_shared<DeviceLog>();
  r = print_pdf_pages(kLibraryFolder, job_for("%PDF-1.4\nnot really a document"), recording(log));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("No se pudo abrir el documento: FormatError")) << r.error();
  // The opener was never called, so the PDF is opened before any device is sought.
  EXPECT_TRUE(log->opened.empty());
  EXPECT_TRUE(log->calls.empty());
}

// For a 1-point page both quotients are INT_MAX, so the bitmap asked for is INT_MAX pixels square
// and cannot be made; the failure comes after start_document, which is still ended.
TEST(DocumentPages, PageTooLargeForABitmapIsARenderFailure) {
  auto log = std::make_shared<DeviceLog>();
  // A one-point-wide page scaled to the full width of a huge area cannot get a bitmap.
  auto r =
      print_pdf_pages(kLibraryFolder, job_for(test::make_pdf({{1, 1, {}}})),
                      recording(log, {std::numeric_limits<int>::max(), std::numeric_limits<int>::max()}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("No se pudo dibujar una página: BitmapCreationError")) << r.error();
  EXPECT_EQ(log->calls, (std::vector<std::string>{"start_document Factura", "end_document", "released"}));
}

}  // namespace
}  // namespace kurlo::printer
