// Reading a DocumentPrintRequest and the checks that run before anything is printed.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "printer/document/document.hpp"
#include "printer/document/pages.hpp"
#include "support/document_pdf.hpp"

namespace kurlo::printer {
namespace {

const std::string kPdf = "%PDF-1.4";         // decoded form of kPdfB64
const std::string kPdfB64 = "JVBERi0xLjQ=";  // canonical base64 of "%PDF-1.4"
// The copies-range text; reaching it shows that a request passed every earlier check.
const std::string kCopiesText = "Se imprimen entre 1 y 5 copias";

Json system_target(std::string queue) { return Json{{"kind", "system"}, {"queue", std::move(queue)}}; }

// copies is taken as Json so cases can pass out-of-range and non-integer values.
Json request(Json target, std::string b64, Json copies = 1) {
  return Json{{"target", std::move(target)}, {"pdfBase64", std::move(b64)}, {"copies", std::move(copies)}};
}

// Reads into a default request; a failure carries the reader's own reason text.
Result<DocumentPrintRequest> read(const Json& j) {
  DocumentPrintRequest r;
  if (auto s = read_value(j, r); !s) return fail(s.error());
  return r;
}

// What print_document answers for a request that fails before the printer or the rasteriser.
std::string answer(const Json& j) {
  // Reader failures are prefixed "argument error: " and successes "ok: ", so neither can be
  // mistaken for a check's text.
  auto req = read(j);
  if (!req) return "argument error: " + req.error();
  auto r = print_document_body(application_folder(), *req);
  return r ? "ok: " + *r : r.error();
}

TEST(DocumentRequest, ReadsObjectAndArrayFormsWithDefaults) {
  // The object form ignores unknown fields, defaults copies to 1 and leaves the title unset.
  auto obj = read(Json{{"target", system_target("Oficina")}, {"pdfBase64", "x"}, {"extra", true}});
  ASSERT_TRUE(obj) << obj.error();
  EXPECT_EQ(std::get<PrinterTarget::System>(obj->target.variant).queue, "Oficina");
  EXPECT_EQ(obj->copies, 1);
  EXPECT_FALSE(obj->title);

  // The array form is positional: target, pdfBase64, title, copies; the target is itself a kind
  // and a queue.
  auto arr = read(Json::array({Json::array({"system", "Oficina"}), "x", nullptr, 3}));
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_FALSE(arr->title);
  EXPECT_EQ(arr->copies, 3);

  auto titled = read(Json{{"target", system_target("q")}, {"pdfBase64", "x"}, {"title", "Factura"}});
  ASSERT_TRUE(titled);
  EXPECT_EQ(titled->title, "Factura");
}

TEST(DocumentRequest, RejectsMalformedRecordsWithTheReaderTexts) {
  const Json target = system_target("q");
  struct Case {
    Json input;
    std::string reason;
  } cases[] = {
      {Json::array({target}), reason::invalid_length(1, "struct DocumentPrintRequest with 4 elements")},
      {Json::array({target, "x", nullptr, 1, 2}),
       reason::invalid_length(5, "struct DocumentPrintRequest with 4 elements")},
      {Json("texto"), reason::invalid_type(Json("texto"), "struct DocumentPrintRequest")},
      {Json{{"target", target}}, reason::missing_field("pdfBase64")},
      {request(target, "x", 70000), reason::invalid_value_integer(Json(70000), "u16")},
      {request(target, "x", -1), reason::invalid_value_integer(Json(-1), "u16")},
      {request(target, "x", 1.5), reason::invalid_type(Json(1.5), "u16")},
  };
  // The array form needs exactly four elements, and copies must be an integer in the u16 range:
  // 70000 and -1 fail as values and 1.5 as a type, before the 1 to 5 rule is ever reached.
  for (const auto& c : cases) {
    auto r = read(c.input);
    ASSERT_FALSE(r) << c.input.dump();
    EXPECT_EQ(r.error(), c.reason) << c.input.dump();
  }
}

TEST(DocumentRequest, ChecksRunInOrderWithTheirTexts) {
  const std::string only_system =
      "Un documento sólo sale por una impresora instalada en el sistema; la térmica imprime tickets";
  const std::string damaged = "El documento llegó dañado; vuelve a generarlo";
  const std::string empty = "El documento llegó vacío";
  const std::string not_pdf = "Sólo se imprimen documentos PDF";
  const Json ok = system_target("Oficina");
  // Copies 0 stops a request right after the content checks, proving it passed them.
  struct Case {
    std::string name;
    Json input;
    std::string text;
  } cases[] = {
      {"network target", request(Json{{"kind", "network"}, {"host", "10.0.0.5"}}, kPdfB64), only_system},
      {"serial target", request(Json::array({"serial", "/dev/ttyS0"}), "", 0), only_system},
      {"blank queue", request(system_target("   "), kPdfB64), "Elige una impresora del sistema"},
      {"empty queue", request(system_target(""), "!!!", 9), "Elige una impresora del sistema"},
      {"unicode blank queue", request(system_target("\u3000\t\u00a0"), kPdfB64),
       "Elige una impresora del sistema"},
      {"one byte over the limit", request(ok, std::string(MAX_PDF_BASE64_LEN + 1, 'A')),
       "El documento es demasiado grande para imprimirlo"},
      {"line break inside", request(ok, "JVBER\ni0xLjQ="), damaged},
      {"space inside", request(ok, "JVBER i0xLjQ="), damaged},
      {"missing padding", request(ok, "JVBERi0xLjQ"), damaged},
      {"surplus padding", request(ok, "JVBERi0xLjQ=="), damaged},
      {"leftover bits", request(ok, "JVBERi0xLjR="), damaged},
      {"url alphabet", request(ok, "JVBERi0xLjQ_"), damaged},
      {"empty text", request(ok, ""), empty},
      {"spaces only", request(ok, " \n\t "), empty},
      {"four bytes", request(ok, test::base64("%PDF")), not_pdf},
      {"lower case", request(ok, test::base64("%pdf-1.4")), not_pdf},
      {"byte-order mark", request(ok, test::base64("\xEF\xBB\xBF%PDF-1.4")), not_pdf},
      {"leading space", request(ok, test::base64(" %PDF-1.4")), not_pdf},
      {"white space around the text", request(ok, "\r\n  " + kPdfB64 + " \n", 0), kCopiesText},
      {"copies 0", request(ok, kPdfB64, 0), kCopiesText},
      {"copies 6", request(ok, kPdfB64, 6), kCopiesText},
  };
  // The cases fix the order: target kind, blank queue, raw size, strict base64, emptiness, PDF
  // signature, then copies. The serial case with empty text and copies 0 still gets the target
  // text, and the empty queue with "!!!" and 9 copies the queue text. Blank includes Unicode
  // spaces such as U+3000 and U+00A0; white space around the text is trimmed, but inside it the
  // text is damaged.
  for (const auto& c : cases) EXPECT_EQ(answer(c.input), c.text) << c.name;
}

TEST(DocumentRequest, SizeLimitIsMeasuredBeforeTrimming) {
  // A valid text padded with white space up to exactly the limit passes the size check.
  std::string b64 = kPdfB64;
  // The padded text is exactly MAX_PDF_BASE64_LEN long and valid once trimmed; one more space puts
  // it over the limit though trimming would remove it.
  b64.resize(MAX_PDF_BASE64_LEN, ' ');
  EXPECT_EQ(answer(request(system_target("Oficina"), b64, 0)), kCopiesText);
  b64.push_back(' ');
  EXPECT_EQ(answer(request(system_target("Oficina"), b64, 0)),
            "El documento es demasiado grande para imprimirlo");
}

TEST(DocumentRequest, ValidRequestBecomesAJobWithTheQueueAsSent) {
  // The queue keeps its spaces; the blank check only decides whether it is blank.
  DocumentPrintRequest req{PrinterTarget{PrinterTarget::System{" Oficina "}}, "  " + kPdfB64 + "\n",
                           "Factura 7", 5};
  auto job = validate_document_request(req);
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(job->printer_name, " Oficina ");
  // The white space around the text is trimmed before it is decoded.
  EXPECT_EQ(std::string(job->pdf.begin(), job->pdf.end()), kPdf);
  EXPECT_EQ(job->document_name, "Factura 7");
  EXPECT_EQ(job->copies, 5);
}

TEST(DocumentName, SanitizedTitleOrDefault) {
  struct Case {
    std::optional<std::string> title;
    std::string name;
  } cases[] = {
      {std::string(100, 'a'), std::string(80, 'a')},
      {[] {
         // One hundred ñ, two bytes each in UTF-8; the name keeps 80 characters, not 80 bytes.
         std::string s;
         for (int i = 0; i < 100; ++i) s += "ñ";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 80; ++i) s += "ñ";
         return s;
       }()},
      {"Factura\t12\nmarzo", "Factura12marzo"},
      {"  \u2003Recibo\u00a0 ", "Recibo"},
      {"a\u0085b\u009f\u007fc", "abc"},
      {"\x01\x02\x1f", "Documento"},
      {"", "Documento"},
      {"   ", "Documento"},
      {std::nullopt, "Documento"},
      // Trimming comes before the control characters go, so a space behind one stays.
      {"\x01 Nota", " Nota"},
  };
  // Titles keep at most 80 characters, lose C0 and C1 controls and DEL, are trimmed of Unicode
  // spaces at both ends, and become Documento when nothing is left.
  for (const auto& c : cases) {
    DocumentPrintRequest req{PrinterTarget{PrinterTarget::System{"q"}}, kPdfB64, c.title, 1};
    auto job = validate_document_request(req);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->document_name, c.name) << (c.title ? *c.title : "(none)");
  }
  // A JSON null title reads as no title.
  auto req = read(Json{{"target", system_target("q")}, {"pdfBase64", kPdfB64}, {"title", nullptr}});
  ASSERT_TRUE(req);
  EXPECT_EQ(validate_document_request(*req)->document_name, "Documento");
}

TEST(DocumentBase64, StrictStandardDecoding) {
  EXPECT_EQ(decode_base64_strict(""), std::vector<std::uint8_t>{});
  // +, / and 8 are 62, 63 and 60: the bits 111110 111111 111100 give FB, FF and two zero bits left
  // over.
  EXPECT_EQ(decode_base64_strict("+/8="), (std::vector<std::uint8_t>{0xFB, 0xFF}));
  EXPECT_EQ(decode_base64_strict("AA=="), (std::vector<std::uint8_t>{0}));
  // Refused in turn: missing and surplus padding, nonzero leftover bits, a lone character, the URL
  // alphabet, padding in the middle or at the start, and a carriage return.
  for (const char* bad : {"AA=", "AA===", "AB==", "A", "-_8=", "AA==AA==", "=AAA", "AAA\r="})
    EXPECT_FALSE(decode_base64_strict(bad)) << bad;
  const std::string bytes = "\x00\x01\x02\xfd\xfe\xff binary";
  auto round = decode_base64_strict(test::base64(bytes));
  ASSERT_TRUE(round);
  EXPECT_EQ(std::string(round->begin(), round->end()), bytes);
}

TEST(DocumentScaling, PageFitsThePrintableAreaKeepingItsShape) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float width, height;
    int horz, vert;
    int out_w, out_h;
  } cases[] = {
      {612, 792, 4800, 6600, 4800, 6211},           // Letter: width decides
      {792, 612, 4800, 6600, 4800, 3709},           // landscape Letter
      {595.276f, 841.89f, 2480, 3508, 2480, 3507},  // A4 at 300 dpi, height truncated
      {100, 100, 50, 400, 50, 50},                  // height has room to spare
      {0, 100, 4800, 6600, 0, 6600},                // infinite width quotient loses to the finite one
      {100, nan, 4800, 6600, 4800, 0},              // a quotient that is not a number gives way to the other
      {0, 0, 4800, 6600, 0, 0},                     // nothing to fit
  };
  // The scale is the smaller of horz / width and vert / height, a quotient that is infinite or not
  // a number giving way to the other, and both sides are truncated. Landscape Letter: 4800 / 792 ≈
  // 6.06 beats 6600 / 612 ≈ 10.78, so 612 × 6.06 ≈ 3709.1 gives 3709.
  for (const auto& c : cases) {
    auto [w, h] = fit_page(c.width, c.height, c.horz, c.vert);
    EXPECT_EQ(w, c.out_w) << c.width << "x" << c.height;
    EXPECT_EQ(h, c.out_h) << c.width << "x" << c.height;
  }
  // A size beyond the integer range saturates.
  auto [w, h] = fit_page(1e-30f, 1.0f, std::numeric_limits<int>::max(), 1);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 1);
  // Here the height quotient is enormous and the width quotient of about 2.1e9 decides: the width
  // saturates at INT_MAX and the height truncates to 0.
  auto [bw, bh] = fit_page(1.0f, 1e-30f, std::numeric_limits<int>::max(), std::numeric_limits<int>::max());
  EXPECT_EQ(bw, std::numeric_limits<int>::max());
  EXPECT_EQ(bh, 0);
}

}  // namespace
}  // namespace kurlo::printer
