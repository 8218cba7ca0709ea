// Small PDF files for the document-printing tests, written by hand so that every byte is known.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kurlo::test {

// A filled rectangle in points, measured from the page's top-left corner; colour 0..1.
struct PdfRect {
  double x = 0, y = 0, width = 0, height = 0;
  double red = 0, green = 0, blue = 0;
};

struct PdfPage {
  double width = 612, height = 792;
  std::vector<PdfRect> rects;
};

// A document with these pages (none gives a valid document with an empty page tree).
std::string make_pdf(const std::vector<PdfPage>& pages);

// One Letter page that draws a single RGB image declared `width` x `height` samples over the whole
// page, whatever the few bytes of `samples` hold.
std::string make_image_pdf(long width, long height, std::string_view samples);

// Standard base64 with padding.
std::string base64(std::string_view bytes);

}  // namespace kurlo::test
