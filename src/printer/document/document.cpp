/*
 * Checks and prepares a print_document request. The target must be a system queue, and the base64
 * PDF is limited in size, strictly decoded and checked for the "%PDF-" header. Copies must lie in
 * range, and the title is trimmed and cleared of control characters to become the job name.
 * print_document_body runs these checks first, then needs the application folder, then hands the
 * job to print_pdf_pages. The UTF-8 helpers decode one character at a time and give a malformed
 * byte its own value as a one-byte character.
 */
#include "printer/document/document.hpp"

#include <sodium.h>

#include <cstring>
#include <system_error>
#include <variant>

#include "printer/document/messages.hpp"
#include "printer/document/pages.hpp"

namespace kurlo::printer {
namespace {

struct CodePoint {
  char32_t value;
  std::size_t length;  // bytes
};

// Decodes the UTF-8 sequence at the start of `s`; a malformed byte counts as one character.
CodePoint decode_at(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  // 0 marks a continuation byte or 0xF8–0xFF as an invalid lead.
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  // The fallback value is the byte itself, so a lone 0xA0 or 0x85 counts as white space, and
  // 0x80–0x9F counts as a control character.
  if (len == 0 || len > s.size()) return {b0, 1};
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {b0, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

// Start of the last character of a non-empty text.
std::size_t last_char_start(std::string_view s) {
  std::size_t i = s.size() - 1;
  std::size_t steps = 0;
  // At most three continuation bytes are stepped over, the longest a four-byte sequence holds.
  while (i > 0 && steps < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
    --i;
    ++steps;
  }
  // A lone continuation byte stands for itself.
  if (decode_at(s.substr(i)).length != s.size() - i) return s.size() - 1;
  return i;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Covers C0, DEL and C1, so tabs and newlines inside a title are dropped as well.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

Status read_value(const Json& j, DocumentPrintRequest& out) {
  static const Record<DocumentPrintRequest> record = [] {
    Record<DocumentPrintRequest> r("DocumentPrintRequest");
    r.field("target", &DocumentPrintRequest::target)
        .field("pdfBase64", &DocumentPrintRequest::pdf_base64)
        .field("title", &DocumentPrintRequest::title)
        .field("copies", &DocumentPrintRequest::copies, 1);
    return r;
  }();
  return record.read(j, out);
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    auto cp = decode_at(text);
    if (!is_white_space(cp.value)) break;
    text.remove_prefix(cp.length);
  }
  // Trims from the end one character at a time, using last_char_start to find each start.
  while (!text.empty()) {
    const std::size_t start = last_char_start(text);
    if (!is_white_space(decode_at(text.substr(start)).value)) break;
    text = text.substr(0, start);
  }
  return text;
}

std::string sanitize_document_name(std::string_view title) {
  std::string_view rest = trim_white_space(title);
  std::string name;
  std::size_t kept = 0;
  // kept counts characters kept, not bytes, and dropped control characters do not count, so a name
  // can hold up to 80 characters of up to four bytes each.
  while (!rest.empty() && kept < kMaxDocumentNameChars) {
    const auto cp = decode_at(rest);
    if (!is_control(cp.value)) {
      name.append(rest.substr(0, cp.length));
      ++kept;
    }
    rest.remove_prefix(cp.length);
  }
  return name;
}

std::string default_document_name() { return std::string(document::msg::kDefaultDocumentName); }

std::optional<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text) {
  // Room for three bytes per four characters, rounded up: 8 characters give 6 bytes; length then
  // gives the real count.
  std::vector<std::uint8_t> bytes((text.size() + 3) / 4 * 3);
  std::size_t length = 0;
  // No ignored characters and no end pointer: anything outside the alphabet and its padding fails,
  // and so do missing or surplus "=" and set bits left over in the last character.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  bytes.resize(length);
  return bytes;
}

Result<DocumentJob> validate_document_request(const DocumentPrintRequest& req) {
  namespace msg = document::msg;
  const auto* system = std::get_if<PrinterTarget::System>(&req.target.variant);
  if (!system) return fail(std::string(msg::kOnlySystemPrinter));
  if (trim_white_space(system->queue).empty()) return fail(std::string(msg::kChooseSystemPrinter));
  // Checked on the raw string before trimming, so surrounding white space counts toward the limit.
  if (req.pdf_base64.size() > MAX_PDF_BASE64_LEN) return fail(std::string(msg::kTooLarge));
  // White space is allowed around the base64 but not inside it.
  auto pdf = decode_base64_strict(trim_white_space(req.pdf_base64));
  if (!pdf) return fail(std::string(msg::kDamaged));
  // Valid base64 of nothing has its own message, separate from damaged input.
  if (pdf->empty()) return fail(std::string(msg::kEmpty));
  // The size test comes first so memcmp never reads past a short buffer.
  if (pdf->size() < 5 || std::memcmp(pdf->data(), "%PDF-", 5) != 0) return fail(std::string(msg::kNotPdf));
  if (req.copies < 1 || req.copies > MAX_DOCUMENT_COPIES)
    return fail(msg::copies_out_of_range(MAX_DOCUMENT_COPIES));

  // An absent title, or one that cleans to nothing, gets the default name.
  std::string name = req.title ? sanitize_document_name(*req.title) : std::string();
  if (name.empty()) name = default_document_name();
  // printer_name keeps the queue as sent; it was trimmed only for the emptiness check.
  return DocumentJob{system->queue, std::move(*pdf), std::move(name), req.copies};
}

Result<std::filesystem::path> application_folder() {
  std::error_code ec;
  // Resolves the Linux /proc link to the running binary.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return exe.parent_path();
}

Result<std::string> print_document_body(const Result<std::filesystem::path>& app_folder,
                                        const DocumentPrintRequest& req) {
  auto job = validate_document_request(req);
  // Request errors are reported before a missing application folder.
  if (!job) return fail(std::move(job.error()));
  if (!app_folder) return fail(document::msg::app_folder_not_found(app_folder.error()));
  if (auto printed = print_pdf_pages(*app_folder, *job); !printed) return fail(std::move(printed.error()));
  return document::msg::document_sent(job->printer_name);
}

}  // namespace kurlo::printer
