// Loading the rasteriser once per process. Each scenario runs in a fresh process started from a
// copy of this test program in a folder of its own, which stands for the application's folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "printer/document/document.hpp"
#include "support/document_pdf.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;

namespace kurlo::printer {
namespace {

constexpr const char* kChildVariable = "KURLO_DOCUMENT_LOADING_CHILD";
const std::string kMissing = "Falta el componente que dibuja PDF en esta instalación: ";

bool in_child() { return std::getenv(kChildVariable) != nullptr; }

fs::path own_folder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

DocumentPrintRequest valid_request() {
  return {PrinterTarget{PrinterTarget::System{"Nadie"}}, test::base64(test::make_pdf({{100, 100, {}}})),
          std::nullopt, 1};
}

Result<std::string> print(const DocumentPrintRequest& req) {
  return print_document_body(application_folder(), req);
}

void put_library_back() {
  fs::copy_file(fs::path(KURLO_BINARY_DIR) / "libpdfium.so", own_folder() / "libpdfium.so",
                fs::copy_options::overwrite_existing);
}

bool library_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string text{std::istreambuf_iterator<char>(maps), {}};
  return text.find((own_folder() / "libpdfium.so").string()) != std::string::npos;
}

// Copies this program and the rasterising helper into a fresh folder (with `library` as its
// libpdfium.so when given) and runs one child scenario there; answers its exit status and output.
std::pair<int, std::string> run_child(const std::string& scenario, const std::string& library_bytes = {}) {
  const fs::path dir = fs::temp_directory_path() / ("kurlo-doc-" + std::to_string(getpid()) + "-" + scenario);
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path exe = dir / "program";
  fs::copy_file("/proc/self/exe", exe);
  // The helper that loads the rasteriser is part of the installation, like the program.
  fs::copy_file(fs::path(KURLO_BINARY_DIR) / "kurlo-pdf-raster", dir / "kurlo-pdf-raster");
  if (!library_bytes.empty()) std::ofstream(dir / "libpdfium.so", std::ios::binary) << library_bytes;
  // No scheduler answers there, so any printer is unknown.
  auto result = test::run_test_child(
      exe, "DocumentLoadingChild." + scenario,
      {std::string(kChildVariable) + "=1", "CUPS_SERVER=" + (dir / "no-scheduler.sock").string()});
  fs::remove_all(dir);
  return result;
}

TEST(DocumentLoading, MissingLibraryFailureIsKeptForTheProcess) {
  auto [code, out] = run_child("MissingLibraryIsKept");
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(DocumentLoading, MissingHelperIsAMissingComponentForTheProcess) {
  auto [code, out] = run_child("MissingHelperIsKept");
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(DocumentLoading, EarlyFailuresNeverLoadTheLibrary) {
  auto [code, out] = run_child("EarlyFailuresDoNotLoad");
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(DocumentLoading, UnusableLibrariesAreReportedByName) {
  auto [code, out] = run_child("NotALibrary", "this is no shared object");
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;

  // A real shared library that lacks the rasteriser's entry points.
  std::string other;
  for (const char* candidate : {"/lib/x86_64-linux-gnu/libz.so.1", "/usr/lib/x86_64-linux-gnu/libz.so.1"}) {
    std::ifstream in(candidate, std::ios::binary);
    if (in) {
      other.assign(std::istreambuf_iterator<char>(in), {});
      break;
    }
  }
  ASSERT_FALSE(other.empty());
  std::tie(code, out) = run_child("MissingEntryPoint", other);
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(DocumentLoadingChild, MissingLibraryIsKept) {
  if (!in_child()) GTEST_SKIP() << "runs as a child of DocumentLoading";
  auto first = print(valid_request());
  ASSERT_FALSE(first);
  const std::string expected = kMissing + "LoadLibraryError: " + (own_folder() / "libpdfium.so").string() +
                               ": cannot open shared object file: No such file or directory";
  EXPECT_EQ(first.error(), expected);
  put_library_back();
  auto second = print(valid_request());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), expected);
  EXPECT_FALSE(library_mapped());
}

TEST(DocumentLoadingChild, MissingHelperIsKept) {
  if (!in_child()) GTEST_SKIP() << "runs as a child of DocumentLoading";
  const fs::path helper = own_folder() / "kurlo-pdf-raster";
  fs::remove(helper);
  put_library_back();
  const std::string expected =
      kMissing + "HelperStartError: " + helper.string() + ": No such file or directory";
  EXPECT_EQ(print(valid_request()).error(), expected);
  fs::copy_file(fs::path(KURLO_BINARY_DIR) / "kurlo-pdf-raster", helper);
  EXPECT_EQ(print(valid_request()).error(), expected);
}

TEST(DocumentLoadingChild, EarlyFailuresDoNotLoad) {
  if (!in_child()) GTEST_SKIP() << "runs as a child of DocumentLoading";
  auto req = valid_request();
  req.copies = 0;
  EXPECT_EQ(print(req).error(), "Se imprimen entre 1 y 5 copias");
  req = valid_request();
  req.pdf_base64 = "JVBERi0xLjQ";
  EXPECT_EQ(print(req).error(), "El documento llegó dañado; vuelve a generarlo");
  req = valid_request();
  req.target = PrinterTarget{PrinterTarget::Network{"127.0.0.1", 9100}};
  EXPECT_FALSE(print(req));
  EXPECT_FALSE(library_mapped());

  // Had any of them tried to load the missing library, its failure would be kept and answered here.
  put_library_back();
  auto r = print(valid_request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No se encontró la impresora Nadie");
  // The rasteriser is loaded by the helper process, never into the shell's own.
  EXPECT_FALSE(library_mapped());
}

TEST(DocumentLoadingChild, NotALibrary) {
  if (!in_child()) GTEST_SKIP() << "runs as a child of DocumentLoading";
  auto r = print(valid_request());
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().starts_with(kMissing + "LoadLibraryError: " + (own_folder() / "libpdfium.so").string()))
      << r.error();
}

TEST(DocumentLoadingChild, MissingEntryPoint) {
  if (!in_child()) GTEST_SKIP() << "runs as a child of DocumentLoading";
  auto r = print(valid_request());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(kMissing + "EntryPointMissing: FPDF_InitLibrary: ")) << r.error();
}

}  // namespace
}  // namespace kurlo::printer
