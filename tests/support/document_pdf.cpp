/*
 * Builds small PDF documents as strings. make_pdf and make_image_pdf each list the bodies of their
 * objects in a fixed order. assemble then numbers those bodies from 1, records the byte offset of
 * each one, and appends the cross-reference table and trailer that readers use to find them. In
 * both builders object 1 is the catalog and object 2 the page tree, which the trailer's /Root and
 * every page's /Parent refer to. base64 is a separate helper that encodes bytes with the standard
 * alphabet and padding.
 */
#include "support/document_pdf.hpp"

#include <cstdio>
#include <format>

namespace kurlo::test {

namespace {

// Numbered objects, the cross-reference table and the trailer around them.
std::string assemble(const std::vector<std::string>& objects) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The offset is taken before the "N 0 obj" header is written, because a cross-reference entry
    // must point at that header; the first object sits at offset 9, just after the 9-byte
    // "%PDF-1.4\n".
    offsets.push_back(pdf.size());
    pdf += std::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = pdf.size();
  // Entry 0 is the head of the free list and counts in the total, so three objects give "0 4" here
  // and /Size 4 below.
  pdf += std::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  // Each entry must be exactly 20 bytes, so offsets are zero-padded to ten digits; offset 9
  // becomes 0000000009.
  for (auto offset : offsets) pdf += std::format("{:010} 00000 n \n", offset);
  pdf += std::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return pdf;
}

}  // namespace

std::string make_image_pdf(long width, long height, std::string_view samples) {
  // The cm matrix maps the image's unit square onto the whole 612 x 792 page, whatever size the
  // image declares.
  const std::string content = "q 612 0 0 792 0 0 cm /Im0 Do Q";
  return assemble({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im0 5 0 R >> >> "
      "/Contents 4 0 R >>",
      std::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content),
      std::format("<< /Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace /DeviceRGB "
                  "/BitsPerComponent 8 /Length {} >>\nstream\n{}\nendstream",
                  width, height, samples.size(), samples),
  });
}

std::string make_pdf(const std::vector<PdfPage>& pages) {
  std::vector<std::string> objects;
  std::string kids;
  const std::size_t first_page = 3;
  // Pages take the odd object numbers 3, 5, 7 and so on, each followed by its content stream; the
  // second page is object 5 and its contents are object 6. With no pages, Kids is empty and Count
  // is 0.
  for (std::size_t i = 0; i < pages.size(); ++i) kids += std::format("{} 0 R ", first_page + 2 * i);
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back(std::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size()));
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const auto& page = pages[i];
    std::string content;
    for (const auto& r : page.rects)
      content += std::format("{:.4f} {:.4f} {:.4f} rg {:.4f} {:.4f} {:.4f} {:.4f} re f\n", r.red, r.green,
                             r.blue, r.x, page.height - r.y - r.height, r.width, r.height);
    objects.push_back(
        std::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {:.4f} {:.4f}] /Contents {} 0 R >>",
                    page.width, page.height, first_page + 2 * i + 1));
    objects.push_back(std::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content));
  }
  return assemble(objects);
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes, so 4 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left over. One byte gives two characters and "==", two bytes give three
  // characters and "=". For example, "M" encodes as "TQ==".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace kurlo::test
