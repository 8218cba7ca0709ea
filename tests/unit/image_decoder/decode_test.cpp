// The image decoders in this process, on the image fixtures (tests/fixtures/images/make_images.py):
// every file gets the answer its manifest gives, the pixels of the accepted ones are the ones the
// generator drew, and the limits hold exactly at their values.
#include "shell/image_decoder/decode.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.hpp"

namespace kurlo::shell::image_decoder {
namespace {

namespace fs = std::filesystem;

// The fixtures are read from the build tree next to manifest.json, so the build must have written
// them first.
const fs::path kFixtures = fs::path(KURLO_BINARY_DIR) / "tests/fixtures/images";
// The shell's limits: at most 4096 × 4096 = 16,777,216 pixels and 100 JPEG scans. png_4096_rgba
// and jpeg_scans_at_limit sit exactly on them.
constexpr Limits kShellLimits{4096ull * 4096ull, 100};

// A missing file is a non-fatal failure and yields an empty vector, so the caller carries on with
// no data.
std::vector<std::uint8_t> read_fixture(const std::string& name) {
  std::ifstream in(kFixtures / name, std::ios::binary);
  EXPECT_TRUE(in) << "missing fixture " << name << " (the build writes them)";
  return {std::istreambuf_iterator<char>(in), {}};
}

// Collects the decoder's output. The sink records the size it is asked for and returns a zeroed
// RGBA buffer of w × h × 4 bytes for the decoder to fill; 3 × 2 gives 24 bytes.
struct Picture {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  bool sink_called = false;

  // The lambda captures this, so the Picture must outlive the decode call that uses its sink. A
  // second request for pixels fails the test.
  PixelSink sink() {
    return [this](std::uint32_t w, std::uint32_t h) {
      EXPECT_FALSE(sink_called) << "the sink is asked once";
      sink_called = true;
      width = w;
      height = h;
      rgba.assign(std::size_t(w) * h * 4, 0);
      return rgba.data();
    };
  }
  // Pixels are row-major, four bytes each: (1, 1) in a 3-wide picture starts at byte (1 × 3 + 1) ×
  // 4 = 16.
  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
    return rgba.data() + (std::size_t(y) * width + x) * 4;
  }
};

// A one-line summary of a result for failure messages, with the refusal kind shown as its integer.
std::string describe(const std::expected<Decoded, Refused>& r) {
  if (r) return std::format("decoded {}x{}", r->width, r->height);
  return std::format("refused kind {} reason `{}` size {}x{}", int(r.error().kind), r.error().reason,
                     r.error().width, r.error().height);
}

// The manifest holds the shell's texts; the decoder's part of each is checked here.
void expect_refusal(const std::expected<Decoded, Refused>& got, const std::string& text) {
  // ASSERT here returns only from this helper; the caller still moves on to its next row.
  ASSERT_FALSE(got.has_value()) << "expected `" << text << "`, got " << describe(got);
  const Refused& r = got.error();
  constexpr std::string_view kDecode = "cannot decode the image: ";
  unsigned width = 0, height = 0;
  // The manifest text picks the expected kind. The unsupported-format text means kNotSupported and
  // a scan-limit text kTooManyScans. A size text means kTooLarge, with its width and height read
  // back through sscanf. Anything else must carry the decode prefix and be a corrupt refusal whose
  // reason is the rest of the text.
  if (text == "cannot decode the image: not a PNG, JPEG or ICO image") {
    EXPECT_EQ(r.kind, Refusal::kNotSupported) << describe(got);
  } else if (text.starts_with("image scan limit reached")) {
    EXPECT_EQ(r.kind, Refusal::kTooManyScans) << describe(got);
  } else if (std::sscanf(text.c_str(), "image of %ux%u pixels", &width, &height) == 2) {
    EXPECT_EQ(r.kind, Refusal::kTooLarge) << describe(got);
    EXPECT_EQ(r.width, width);
    EXPECT_EQ(r.height, height);
  } else {
    ASSERT_TRUE(text.starts_with(kDecode)) << text;
    EXPECT_EQ(r.kind, Refusal::kCorrupt) << describe(got);
    EXPECT_EQ(r.reason, text.substr(kDecode.size()));
  }
}

// For each manifest row the byte count is checked before decoding, so a file that differs from the
// manifest fails early. Rows with an error expect that refusal. The others expect the listed size
// in the result and in what the sink was asked for.
TEST(ImageDecoder, EveryFixtureGetsItsAnswer) {
  std::ifstream in(kFixtures / "manifest.json");
  ASSERT_TRUE(in) << "the build writes " << (kFixtures / "manifest.json");
  auto manifest = parse_json(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(manifest.has_value());
  // A manifest with fewer than 40 rows fails here, so an almost empty one cannot pass by having
  // little to check.
  ASSERT_GE(manifest->size(), 40u);
  for (const Json& row : *manifest) {
    const std::string name = row.at("file");
    SCOPED_TRACE(name);
    const auto data = read_fixture(name);
    ASSERT_EQ(data.size(), row.at("bytes").get<std::size_t>());
    Picture picture;
    const auto got = decode(data, kShellLimits, picture.sink());
    if (row.contains("error")) {
      expect_refusal(got, row.at("error"));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << describe(got);
    EXPECT_EQ(got->width, row.at("width").get<std::uint32_t>());
    EXPECT_EQ(got->height, row.at("height").get<std::uint32_t>());
    EXPECT_EQ(picture.width, got->width);
    EXPECT_EQ(picture.height, got->height);
  }
}

struct Pixel {
  std::uint32_t x, y;
  std::array<int, 4> rgba;
};

// Expected RGBA values at chosen coordinates of one fixture, each channel allowed to differ by at
// most the tolerance.
struct PixelCase {
  const char* file;
  // JPEG colours pass through YCbCr and are compared within this much.
  int tolerance;
  std::vector<Pixel> pixels;
};

// Lists the expected colour of every pixel of a w × h picture in row order, computed from x and y.
std::vector<Pixel> every_pixel(std::uint32_t w, std::uint32_t h, auto colour) {
  std::vector<Pixel> out;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) out.push_back({x, y, colour(x, y)});
  return out;
}

TEST(ImageDecoder, DrawsThePixelsOfEachKind) {
  using C = std::array<int, 4>;
  const C red{255, 0, 0, 255}, green{0, 255, 0, 255}, blue{0, 0, 255, 255}, white{255, 255, 255, 255};
  const std::vector<PixelCase> cases = {
      {"png_rgba.png",
       0,
       {{0, 0, red},
        {1, 0, {0, 255, 0, 128}},
        {2, 0, {0, 0, 255, 0}},
        {0, 1, white},
        {1, 1, {0, 0, 0, 255}},
        {2, 1, {99, 99, 99, 64}}}},
      {"png_rgb.png", 0, {{0, 0, red}, {1, 0, green}, {0, 1, blue}, {1, 1, white}}},
      // 16-bit samples keep their high byte; grey spreads to the three channels.
      {"png_grey16.png", 0, {{0, 0, {0x12, 0x12, 0x12, 255}}, {1, 0, {0xAB, 0xAB, 0xAB, 255}}}},
      {"png_palette_trns.png", 0, {{0, 0, {255, 0, 0, 128}}, {1, 0, blue}}},
      {"png_interlaced.png", 0,
       every_pixel(8, 8,
                   [](int x, int y) {
                     // Every pixel is checked, so an interlace pass written to the wrong rows or
                     // columns shows up; (3, 5) must be 96, 160, 200, 255.
                     return C{x * 32, y * 32, 200, 255};
                   })},
      {"png_4096_rgba.png", 0, {{0, 0, {0, 0, 0, 0}}, {4095, 4095, {0, 0, 0, 0}}}},
      {"jpeg_grey.jpg", 0,
       every_pixel(16, 8,
                   [](int x, int) {
                     // The left 8 columns are dark grey and the right 8 light, compared exactly,
                     // unlike the colour JPEGs.
                     return x < 8 ? C{50, 50, 50, 255} : C{200, 200, 200, 255};
                   })},
      {"jpeg_baseline.jpg", 3, {{8, 8, red}, {24, 8, green}, {8, 24, blue}, {24, 24, white}}},
      {"jpeg_progressive.jpg", 3, {{8, 8, red}, {24, 8, green}, {8, 24, blue}, {24, 24, white}}},
      // Squares of 64 pixels in the eight colours (k & 1: red, k & 2: green, k & 4: blue).
      {"jpeg_4096_progressive.jpg",
       3,
       {{32, 32, {0, 0, 0, 255}},
        {96, 32, red},
        {32, 96, red},
        {160, 32, green},
        {4064, 4064, {0, 255, 255, 255}},
        {4064, 32, white}}},
      {"jpeg_scans_at_limit.jpg", 0, {{0, 0, {138, 138, 138, 255}}, {15, 15, {138, 138, 138, 255}}}},
      // The largest entry: 32 x 32 at 32 bits.
      {"ico_sizes.ico", 0,
       every_pixel(32, 32,
                   [](int x, int y) {
                     // Alpha drops by one per column, from 255 at x = 0 to 224 at x = 31, while
                     // red reaches 248.
                     return C{x * 8, y * 8, 100, 255 - x};
                   })},
      {"ico_masked.ico", 0,
       every_pixel(4, 2,
                   [](int x, int) {
                     // The left two columns are fully transparent, the right two opaque.
                     return C{255, 0, 0, x < 2 ? 0 : 255};
                   })},
      {"ico_1bit.ico", 0,
       every_pixel(2, 2,
                   [](int x, int y) {
                     // A checkerboard: (0, 0) black, (1, 0) white, (1, 1) black.
                     return (x + y) & 1 ? C{255, 255, 255, 255} : C{0, 0, 0, 255};
                   })},
      {"ico_4bit.ico", 0,
       every_pixel(3, 3,
                   [&](int x, int y) {
                     // Colours cycle along the diagonals: (0, 0) red, (1, 0) green, (2, 0) blue,
                     // (2, 1) red again.
                     return std::array{red, green, blue}[(x + y) % 3];
                   })},
      {"ico_8bit.ico", 0,
       every_pixel(16, 16,
                   [](int x, int y) {
                     // Grey level x * 16 + y gives each of the 256 pixels its own value, from 0 at
                     // (0, 0) to 255 at (15, 15).
                     return C{x * 16 + y, x * 16 + y, x * 16 + y, 255};
                   })},
      {"ico_16bit.ico", 0, {{0, 0, red}, {1, 0, green}, {2, 0, blue}, {3, 0, white}}},
      {"ico_old_alpha.ico", 0,
       every_pixel(32, 32,
                   [](int, int y) {
                     // The top 16 rows are transparent and the bottom 16 opaque, in one colour
                     // throughout.
                     return C{30, 20, 10, y < 16 ? 0 : 255};
                   })},
      {"ico_png_entry.ico", 0, {{0, 0, {0, 128, 255, 255}}, {255, 255, {0, 128, 255, 255}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Picture picture;
    const auto got = decode(read_fixture(c.file), kShellLimits, picture.sink());
    ASSERT_TRUE(got.has_value()) << describe(got);
    for (const auto& p : c.pixels) {
      const std::uint8_t* px = picture.at(p.x, p.y);
      // With a tolerance of 0, EXPECT_NEAR makes the PNG and ICO comparisons exact.
      for (int k = 0; k < 4; ++k)
        EXPECT_NEAR(px[k], p.rgba[k], c.tolerance) << "pixel " << p.x << "," << p.y << " channel " << k;
    }
  }
}

// A limit equal to the image's count is allowed and one less refuses. 3 × 2 = 6 pixels pass while
// 5 refuse, 8 × 8 needs 64, and 16 × 8 = 128 passes while 127 refuses. 65535 is one below the 256
// × 256 = 65536 of the PNG entry.
TEST(ImageDecoder, LimitsHoldAtTheirValue) {
  struct Case {
    const char* file;
    Limits limits;
    bool decodes;
    Refusal refusal = Refusal::kCorrupt;
  };
  // png_rgba is 3 x 2; jpeg_progressive has 10 scans, jpeg_grey one; ico_sizes shows 32 x 32 and
  // ico_png_entry a 256 x 256 PNG.
  const std::vector<Case> cases = {
      {"png_rgba.png", {6, 100}, true},
      {"png_rgba.png", {5, 100}, false, Refusal::kTooLarge},
      {"png_interlaced.png", {63, 100}, false, Refusal::kTooLarge},
      {"jpeg_progressive.jpg", {1024, 10}, true},
      {"jpeg_progressive.jpg", {1024, 9}, false, Refusal::kTooManyScans},
      {"jpeg_grey.jpg", {128, 1}, true},
      {"jpeg_grey.jpg", {127, 1}, false, Refusal::kTooLarge},
      {"ico_sizes.ico", {1024, 1}, true},
      {"ico_sizes.ico", {1023, 1}, false, Refusal::kTooLarge},
      {"ico_png_entry.ico", {65535, 1}, false, Refusal::kTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(
        std::format("{} within {} pixels and {} scans", c.file, c.limits.max_pixels, c.limits.max_scans));
    Picture picture;
    const auto got = decode(read_fixture(c.file), c.limits, picture.sink());
    if (c.decodes) {
      EXPECT_TRUE(got.has_value()) << describe(got);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, c.refusal) << describe(got);
    // Refused from the header: no pixels were asked for.
    EXPECT_FALSE(picture.sink_called);
  }
}

// A sink that returns nullptr must give kOutOfMemory for each of these five fixtures, covering
// PNG, baseline and progressive JPEG, and both kinds of ICO entry.
TEST(ImageDecoder, NoPixelMemoryIsARefusalOfItsOwn) {
  for (const char* file :
       {"png_rgb.png", "jpeg_grey.jpg", "jpeg_progressive.jpg", "ico_sizes.ico", "ico_png_entry.ico"}) {
    SCOPED_TRACE(file);
    const auto got =
        decode(read_fixture(file), kShellLimits, [](std::uint32_t, std::uint32_t) { return nullptr; });
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, Refusal::kOutOfMemory);
  }
}

// sniff needs the whole signature. Seven of PNG's eight bytes, or only FF D8, give kOther. For ICO
// the type word must be 1; type 2, a cursor, is refused. Other formats and empty input are kOther
// too.
TEST(ImageDecoder, TellsFormatsByTheirFirstBytesOnly) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    Format format;
  };
  const std::vector<Case> cases = {
      {{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}, Format::kPng},
      {{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a}, Format::kOther},
      {{0xFF, 0xD8, 0xFF, 0xE0}, Format::kJpeg},
      {{0xFF, 0xD8}, Format::kOther},
      {{0, 0, 1, 0, 1, 0}, Format::kIco},
      {{0, 0, 2, 0, 1, 0}, Format::kOther},  // a cursor
      {{'<', 's', 'v', 'g'}, Format::kOther},
      {{'B', 'M'}, Format::kOther},
      {{}, Format::kOther},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff(c.bytes), c.format) << ::testing::PrintToString(c.bytes);
}

// The counter walks segments after SOI, skipping each marker segment by its length and counting
// SOS markers. It steps over entropy data, where FF 00 is stuffing, restart markers do not end the
// scan, and repeated FF is fill. It stops at EOI, at truncated data, or once the count passes
// stop_after.
TEST(ImageDecoder, CountsJpegScansOverMarkersAndEntropyData) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::uint32_t stop_after;
    std::uint32_t scans;
  };
  const std::vector<std::uint8_t> soi = {0xFF, 0xD8};
  auto join = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // A scan header (2-byte length 8) and entropy data with a stuffed 0xFF, a restart marker and
  // fill bytes before the next marker.
  const std::vector<std::uint8_t> scan = {0xFF, 0xDA, 0x00, 0x08, 1,    1,    0,    0,    63,  0,
                                          0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD3, 0x56, 0xFF, 0xFF};
  // A comment segment of length 6 whose body holds FF DA twice. Since it is skipped by its length,
  // those bytes never count as scans.
  const std::vector<std::uint8_t> comment = {0xFF, 0xFE, 0x00, 0x06, 0xFF, 0xDA, 0xFF, 0xDA};
  const std::vector<std::uint8_t> eoi = {0xFF, 0xD9};
  const std::vector<Case> cases = {
      {"one scan", join({soi, scan, eoi}), 10, 1},
      {"three scans", join({soi, scan, scan, scan, eoi}), 10, 3},
      {"counted up to one past the limit", join({soi, scan, scan, scan, scan, eoi}), 1, 2},
      {"a marker inside a comment is no scan", join({soi, comment, scan, eoi}), 10, 1},
      {"nothing after the end of the image", join({soi, scan, eoi, scan, scan}), 10, 1},
      {"garbage between segments is stepped over", join({soi, {0x00, 0x17}, comment, {0x42}, scan, eoi}), 10,
       1},
      {"data that ends inside a scan", join({soi, scan, scan}), 10, 2},
      {"a length that runs past the end", join({soi, {0xFF, 0xE0, 0xFF, 0xFF}}), 10, 0},
      {"a lone marker byte", join({soi, {0xFF}}), 10, 0},
      {"nothing", {}, 10, 0},
  };
  // With stop_after 1 and four scans, counting stops at the second scan, one past the limit, so 2
  // is returned.
  for (const auto& c : cases) EXPECT_EQ(count_jpeg_scans(c.bytes, c.stop_after), c.scans) << c.what;

  struct Fixture {
    const char* file;
    std::uint32_t scans;
  };
  // With a limit of 100, the file at the limit gives exactly 100 and the files over it give 101,
  // however many scans they hold.
  const std::vector<Fixture> files = {{"jpeg_baseline.jpg", 1},           {"jpeg_progressive.jpg", 10},
                                      {"jpeg_4096_progressive.jpg", 10},  {"jpeg_scans_at_limit.jpg", 100},
                                      {"jpeg_scans_over_limit.jpg", 101}, {"jpeg_scan_bomb.jpg", 101}};
  for (const auto& f : files) EXPECT_EQ(count_jpeg_scans(read_fixture(f.file), 100), f.scans) << f.file;
  // A larger stop value shows the scan bomb's full count of 2001, which the limit of 100 cut to
  // 101 above.
  EXPECT_EQ(count_jpeg_scans(read_fixture("jpeg_scan_bomb.jpg"), 5000), 2001u);
}

}  // namespace
}  // namespace kurlo::shell::image_decoder
