// Hostile documents: each one is answered within the rasteriser's budget with its text, and the
// next document prints as usual.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "printer/document/document.hpp"
#include "printer/document/pages.hpp"
#include "support/document_pdf.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace kurlo::printer {
namespace {

const fs::path kLibraryFolder = KURLO_BINARY_DIR;

// Counts what reaches the printer.
struct Counts {
  int pages = 0;
  int documents_ended = 0;
};

class CountingDevice : public PrintDevice {
 public:
  CountingDevice(Counts* counts, int horz, int vert) : counts_(counts), horz_(horz), vert_(vert) {}
  std::pair<int, int> printable_area() override { return {horz_, vert_}; }
  bool start_document(const std::string&) override { return true; }
  bool start_page() override { return true; }
  bool draw(const DeviceBitmap& b) override {
    ++counts_->pages;
    // The whole page is readable; the corner pixel is white paper or ink, never garbage alpha.
    return b.pixels[std::size_t(b.height - 1) * b.stride + std::size_t(b.width - 1) * 4 + 3] == 0xFF;
  }
  void end_page() override {}
  bool end_document() override {
    ++counts_->documents_ended;
    return true;
  }

 private:
  Counts* counts_;
  int horz_, vert_;
};

DeviceOpener counting(Counts* counts, int horz = 850, int vert = 1100) {
  return [=](const std::string&) { return std::make_unique<CountingDevice>(counts, horz, vert); };
}

DocumentJob job_for(const std::string& pdf, std::uint16_t copies = 1) {
  return DocumentJob{"Oficina", std::vector<std::uint8_t>(pdf.begin(), pdf.end()), "Factura", copies};
}

std::string many_pages(int n) {
  std::vector<test::PdfPage> pages;
  for (int i = 0; i < n; ++i) pages.push_back({612, 792, {{36, 36, 100, 20}}});
  return test::make_pdf(pages);
}

// A folder holding the helper beside a rasteriser that crashes whenever it draws a page.
fs::path crashing_folder() {
  const fs::path folder = fs::path(KURLO_BINARY_DIR) / "tests" / "crashing-rasteriser";
  const fs::path helper = folder / "kurlo-pdf-raster";
  const fs::path tmp = folder / (".helper." + std::to_string(getpid()));
  fs::copy_file(kLibraryFolder / "kurlo-pdf-raster", tmp, fs::copy_options::overwrite_existing);
  fs::rename(tmp, helper);
  return folder;
}

// A small valid document prints whole: the shell is still there and the next helper works.
void expect_next_document_prints() {
  Counts counts;
  auto r = print_pdf_pages(kLibraryFolder, job_for(many_pages(2)), counting(&counts));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(counts.pages, 2);
}

TEST(DocumentContainment, HostileDocumentsAreRefusedWithinTheBudget) {
  const raster::Budget quick{3s, 6s, std::size_t(1536) << 20};
  const std::string letter = test::make_pdf({{612, 792, {{0, 0, 61, 79}}}});
  std::string truncated = many_pages(3);
  truncated.resize(truncated.size() / 3);
  struct Case {
    std::string name;
    std::string pdf;
    fs::path folder;
    raster::Budget budget;
    int horz, vert;
    std::uint16_t copies;
    std::string text;
    int pages;  // that reached the printer before the failure
  } cases[] = {
      {"image declared 300000 x 300000", test::make_image_pdf(300000, 300000, "\xff\xff\xff"), kLibraryFolder,
       quick, 850, 1100, 1,
       "No se pudo dibujar una página: TimeLimitExceeded: la página no terminó de dibujarse en 3 s", 0},
      {"truncated file", truncated, kLibraryFolder, quick, 850, 1100, 1,
       "No se pudo abrir el documento: FormatError: el archivo no es un PDF o está dañado", 0},
      {"rasteriser crashes while drawing", letter, crashing_folder(), quick, 850, 1100, 1,
       "No se pudo dibujar una página: EngineCrashed: el componente que dibuja PDF se cerró por la señal "
       "SIGSEGV",
       0},
      {"page bitmap beyond the memory budget",
       letter,
       kLibraryFolder,
       {3s, 6s, std::size_t(256) << 20},
       20000,
       30000,
       1,
       "No se pudo dibujar una página: MemoryLimitExceeded: una página de 20000 × 25882 no cabe en 256 MiB "
       "de "
       "memoria",
       0},
      {"image declared 300000 x 300000, beyond the processor budget",
       test::make_image_pdf(300000, 300000, "\xff\xff\xff"),
       kLibraryFolder,
       {20s, 60s, std::size_t(1536) << 20, 1s},
       850,
       1100,
       1,
       "No se pudo dibujar una página: CpuLimitExceeded: el documento agotó sus 1 s de procesador",
       0},
      {"hundreds of pages, five copies, beyond the document's time",
       many_pages(400),
       kLibraryFolder,
       {3s, 1s, std::size_t(1536) << 20},
       2550,
       3300,
       5,
       "No se pudo dibujar una página: TimeLimitExceeded: el documento no terminó de dibujarse en 1 s",
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Counts counts;
    auto r = print_pdf_pages(c.folder, job_for(c.pdf, c.copies), counting(&counts, c.horz, c.vert), c.budget);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
    if (c.pages >= 0) {
      EXPECT_EQ(counts.pages, c.pages);
    }
    // A failure after the document started ends it (so pages already sent stay in the job).
    EXPECT_EQ(counts.documents_ended, r.error().starts_with("No se pudo abrir") ? 0 : 1);
    expect_next_document_prints();
  }
}

TEST(DocumentContainment, HundredsOfPagesPrintWithinTheDefaultBudget) {
  Counts counts;
  auto r = print_pdf_pages(kLibraryFolder, job_for(many_pages(300), 2), counting(&counts, 300, 400));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(counts.pages, 600);
  EXPECT_EQ(counts.documents_ended, 1);
}

TEST(DocumentContainment, PrintDocumentAnswersAHugeImageWithinTheDefaultBudget) {
  // The budget of a real call: the page stops at its step limit, then a plain request is answered.
  DocumentPrintRequest req{PrinterTarget{PrinterTarget::System{"Oficina"}},
                           test::base64(test::make_image_pdf(300000, 300000, "\xff\xff\xff")), std::nullopt,
                           1};
  Counts counts;
  auto r = print_pdf_pages(kLibraryFolder, *validate_document_request(req), counting(&counts));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "No se pudo dibujar una página: TimeLimitExceeded: la página no terminó de dibujarse en 20 s");
  expect_next_document_prints();
}

}  // namespace
}  // namespace kurlo::printer
