// print_document: a base64 PDF checked, rasterised page by page and spooled on a system printer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.hpp"
#include "printer/target.hpp"

namespace kurlo::printer {

// Base64 of a 20 MiB document, plus the closing group.
inline constexpr std::size_t MAX_PDF_BASE64_LEN = 27'962'030;
inline constexpr std::uint16_t MAX_DOCUMENT_COPIES = 5;
inline constexpr std::size_t kMaxDocumentNameChars = 80;

struct DocumentPrintRequest {
  PrinterTarget target;
  std::string pdf_base64;
  std::optional<std::string> title;
  std::uint16_t copies = 1;
};

Status read_value(const Json& j, DocumentPrintRequest& out);

// A request that passed every check.
struct DocumentJob {
  std::string printer_name;  // as the page sent it
  std::vector<std::uint8_t> pdf;
  std::string document_name;
  std::uint16_t copies = 1;
};

// Answers "Documento enviado a {}" or the first failing check's text. `app_folder` holds the
// rasteriser and its helper (the folder of the executable), or the reason it was not found.
Result<std::string> print_document_body(const Result<std::filesystem::path>& app_folder,
                                        const DocumentPrintRequest& req);

// The checks of print_document_body up to the document name: a job, or the text of the first
// check that fails.
Result<DocumentJob> validate_document_request(const DocumentPrintRequest& req);

// Trimmed, without control characters, at most 80 characters.
std::string sanitize_document_name(std::string_view title);
std::string default_document_name();

// Standard alphabet, canonical padding, nothing but the alphabet inside; nullopt when malformed.
std::optional<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text);

// Unicode White_Space trimmed at both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view text);

// The folder of the running executable.
Result<std::filesystem::path> application_folder();

}  // namespace kurlo::printer
