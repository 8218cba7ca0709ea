// print_document to a private CUPS scheduler: the job's PDF, as the queue's filters pass it on, is
// turned back into pixels and inspected.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "printer/document/document.hpp"
#include "printer/document/pages.hpp"
#include "support/cups_server.hpp"
#include "support/document_pdf.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;

namespace kurlo::printer {
namespace {

const fs::path kLibraryFolder = KURLO_BINARY_DIR;

struct Image {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  std::array<int, 3> at(int x, int y) const {
    const auto* p = &rgb[(std::size_t(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

Image read_ppm(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int max = 0;
  Image img;
  in >> magic >> img.width >> img.height >> max;
  in.get();
  img.rgb.resize(std::size_t(img.width) * img.height * 3);
  in.read(reinterpret_cast<char*>(img.rgb.data()), std::streamsize(img.rgb.size()));
  return img;
}

// The pages of a PDF at `dpi`, in order.
std::vector<Image> rasterise(const std::vector<std::uint8_t>& pdf, int dpi, const fs::path& work) {
  fs::create_directories(work);
  const fs::path file = work / "job.pdf";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(pdf.data()), std::streamsize(pdf.size()));
  std::string out;
  EXPECT_EQ(test::run_command(
                {"/usr/bin/pdftoppm", "-r", std::to_string(dpi), file.string(), (work / "page").string()}, {},
                &out),
            0)
      << out;
  std::vector<fs::path> pages;
  for (const auto& e : fs::directory_iterator(work))
    if (e.path().extension() == ".ppm") pages.push_back(e.path());
  // page-1.ppm ... page-6.ppm; pdftoppm pads the number to the width of the last one.
  std::sort(pages.begin(), pages.end());
  std::vector<Image> images;
  for (const auto& p : pages) images.push_back(read_ppm(p));
  return images;
}

bool near(std::array<int, 3> c, std::array<int, 3> want) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(c[i] - want[i]) > 40) return false;
  return true;
}

constexpr std::array<int, 3> kWhite{255, 255, 255}, kRed{255, 0, 0}, kBlue{0, 0, 255}, kBlack{0, 0, 0};

class DocumentCups : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = fs::temp_directory_path() / ("kurlo-doc-cups-" + std::to_string(getpid()));
    fs::create_directories(work_);
  }
  void TearDown() override { fs::remove_all(work_); }

  // The generic PDF printer with Letter paper printable from edge to edge in height and a quarter
  // inch short on each side: 8 x 11 inches, 4800 x 6600 dots at its 600 dpi.
  void add_wide_letter_queue(const std::string& name) {
    std::ifstream in("/usr/share/ppd/cupsfilters/Generic-PDF_Printer-PDF.ppd");
    std::string ppd{std::istreambuf_iterator<char>(in), {}};
    const std::string line = "*ImageableArea Letter/Letter: \"18 36 594 756\"";
    const auto at = ppd.find(line);
    ASSERT_NE(at, std::string::npos);
    ppd.replace(at, line.size(), "*ImageableArea Letter/Letter: \"18 0 594 792\"");
    const fs::path file = work_ / "wide-letter.ppd";
    std::ofstream(file) << ppd;
    fs::create_directories(cups_.capture_dir(name));
    cups_.add_queue(name, "capture:" + cups_.capture_dir(name).string(), file.string());
  }

  // The PDF the queue passed on for its newest job, after checking that the job completed.
  std::vector<std::uint8_t> finished_output(const std::string& queue, const std::string& title) {
    auto job = cups_.wait_for_finished_job(queue, std::chrono::seconds(60));
    EXPECT_TRUE(job) << cups_.error_log();
    if (!job) return {};
    EXPECT_EQ(job->state, "completed") << cups_.error_log();
    EXPECT_EQ(job->title, title);
    auto bytes = cups_.captured(queue, job->id, std::chrono::seconds(30));
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : std::vector<std::uint8_t>{};
  }

  test::CupsServer cups_;
  fs::path work_;
};

DocumentJob job_for(const std::string& printer, const std::string& pdf, std::uint16_t copies,
                    std::string name) {
  return DocumentJob{printer, std::vector<std::uint8_t>(pdf.begin(), pdf.end()), std::move(name), copies};
}

TEST_F(DocumentCups, LetterPageLandsAtTheTopLeftOfThePrintableArea) {
  add_wide_letter_queue("Carta");
  auto device = open_system_printer("Carta");
  ASSERT_TRUE(device);
  EXPECT_EQ(device->printable_area(), (std::pair<int, int>{4800, 6600}));
  device.reset();

  // Red square at the page's top-left corner, blue one at its bottom-right, a tenth of the page each.
  const auto pdf =
      test::make_pdf({{612, 792, {{0, 0, 61.2, 79.2, 1, 0, 0}, {550.8, 712.8, 61.2, 79.2, 0, 0, 1}}}});
  auto r = print_pdf_pages(kLibraryFolder, job_for("Carta", pdf, 1, "Factura 12"));
  ASSERT_TRUE(r) << r.error();
  auto pages = rasterise(finished_output("Carta", "Factura 12"), 60, work_ / "out");
  // The queue takes raster, so the pages go dot for dot as the printer's own resolution has them.
  EXPECT_EQ(cups_.jobs("Carta").front().format, "image/pwg-raster");
  ASSERT_EQ(pages.size(), 1u);
  const Image& page = pages[0];
  ASSERT_EQ(page.width, 510);  // Letter at 60 dpi
  ASSERT_EQ(page.height, 660);
  // The 4800 x 6211 dot bitmap (8 x 10.35 inches) starts a quarter inch from the left edge.
  EXPECT_TRUE(near(page.at(5, 30), kWhite));
  EXPECT_TRUE(near(page.at(20, 5), kRed));
  EXPECT_TRUE(near(page.at(60, 58), kRed));
  EXPECT_TRUE(near(page.at(70, 30), kWhite));
  EXPECT_TRUE(near(page.at(450, 565), kBlue));
  EXPECT_TRUE(near(page.at(492, 618), kBlue));
  EXPECT_TRUE(near(page.at(492, 625), kWhite));  // below the bitmap's 6211 dots
  EXPECT_TRUE(near(page.at(500, 590), kWhite));  // right margin
}

TEST_F(DocumentCups, TwoCopiesOfThreePagesArriveCollated) {
  cups_.add_pdf_queue("Oficina");
  std::vector<test::PdfPage> source;
  for (int i = 0; i < 3; ++i) source.push_back({612, 792, {{100.0 + 150 * i, 100, 100, 500}}});
  auto r = print_pdf_pages(kLibraryFolder, job_for("Oficina", test::make_pdf(source), 2, "Reporte"));
  ASSERT_TRUE(r) << r.error();
  auto pages = rasterise(finished_output("Oficina", "Reporte"), 20, work_ / "out");
  ASSERT_EQ(pages.size(), 6u);
  std::vector<int> marks;
  for (const auto& page : pages) {
    int mark = 0;
    for (int i = 0; i < 3; ++i) {
      // The bar's middle, in 20-dpi pixels, on the 8 x 10 inch printable area a quarter inch
      // and half an inch in from the top-left corner.
      const double scale = 4800.0 / 612.0 / 600.0 * 20.0;  // page points to output pixels
      const int x = int(5 + (150.0 + 150 * i) * scale);
      const int y = int(10 + 350.0 * scale);
      if (near(page.at(x, y), kBlack)) mark = mark * 10 + i + 1;
    }
    marks.push_back(mark);
  }
  EXPECT_EQ(marks, (std::vector<int>{1, 2, 3, 1, 2, 3}));
}

// The program's own folder stands for the application's folder; the library and its helper go there
// as the build puts them beside the shell.
void install_library_beside_program() {
  const fs::path folder = fs::read_symlink("/proc/self/exe").parent_path();
  for (const char* file : {"libpdfium.so", "kurlo-pdf-raster"}) {
    const fs::path tmp = folder / ("." + std::string(file) + "." + std::to_string(getpid()));
    fs::copy_file(kLibraryFolder / file, tmp, fs::copy_options::overwrite_existing);
    fs::rename(tmp, folder / file);
  }
}

TEST_F(DocumentCups, ZeroPageDocumentIsAnEmptyJob) {
  install_library_beside_program();
  cups_.add_pdf_queue("Oficina");
  DocumentPrintRequest req{PrinterTarget{PrinterTarget::System{"Oficina"}}, test::base64(test::make_pdf({})),
                           "Vacío", 1};
  auto r = print_document_body(application_folder(), req);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Documento enviado a Oficina");
  auto job = cups_.wait_for_finished_job("Oficina", std::chrono::seconds(60));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->title, "Vacío");
  EXPECT_EQ(job->state, "completed") << cups_.error_log();
  // Nothing reaches paper: the printer gets its job wrapper with no document inside.
  auto out = cups_.captured("Oficina", job->id);
  ASSERT_TRUE(out);
  EXPECT_EQ(std::string(out->begin(), out->end()).find("%PDF"), std::string::npos);
}

TEST_F(DocumentCups, UnknownAndRefusingPrinters) {
  install_library_beside_program();
  cups_.add_pdf_queue("Oficina");
  const std::string b64 = test::base64(test::make_pdf({{100, 100, {}}}));
  auto print = [&](const std::string& queue) {
    DocumentPrintRequest req{PrinterTarget{PrinterTarget::System{queue}}, b64, std::nullopt, 1};
    auto r = print_document_body(application_folder(), req);
    return r ? "ok: " + *r : r.error();
  };
  EXPECT_EQ(print("Nadie"), "No se encontró la impresora Nadie");
  EXPECT_EQ(print(std::string("Oficina\0x", 9)),
            "No se encontró la impresora " + std::string("Oficina\0x", 9));

  // A queue that rejects jobs refuses the document; nothing is left waiting on it.
  ASSERT_EQ(test::run_command({"/usr/sbin/cupsreject", "Oficina"}, {"CUPS_SERVER=" + cups_.socket_path()}),
            0);
  EXPECT_EQ(print("Oficina"), "La impresora Oficina no aceptó el documento");
  for (const auto& job : cups_.jobs("Oficina")) EXPECT_NE(job.state, "pending") << job.id;

  ASSERT_EQ(test::run_command({"/usr/sbin/cupsaccept", "Oficina"}, {"CUPS_SERVER=" + cups_.socket_path()}),
            0);
  EXPECT_EQ(print("Oficina"), "ok: Documento enviado a Oficina");
  auto job = cups_.wait_for_finished_job("Oficina", std::chrono::seconds(60));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->title, "Documento");
}

}  // namespace
}  // namespace kurlo::printer
