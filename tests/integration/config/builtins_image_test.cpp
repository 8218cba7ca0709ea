// The image and resources groups: images from pixels, encoded bytes and files, read back as RGBA,
// and released by id.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <format>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "builtin_page.hpp"
#include "support/scratch_dir.hpp"
#include "support/process.hpp"
#include "support/x_display.hpp"

namespace kurlo::test {
namespace {

Json ok(Json v) { return Json{{"ok", std::move(v)}}; }
Json err(std::string text) { return Json{{"err", std::move(text)}}; }

// A 2 x 2 PNG without alpha: red, green / blue, white.
std::vector<std::uint8_t> rgb_png() {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 2, 2);
  guchar* px = gdk_pixbuf_get_pixels(p);
  int stride = gdk_pixbuf_get_rowstride(p);
  const std::uint8_t colors[2][6] = {{255, 0, 0, 0, 255, 0}, {0, 0, 255, 255, 255, 255}};
  for (int row = 0; row < 2; ++row) std::copy(colors[row], colors[row] + 6, px + row * stride);
  gchar* buffer = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(p, &buffer, &size, "png", nullptr, nullptr));
  std::vector<std::uint8_t> out(buffer, buffer + size);
  g_free(buffer);
  g_object_unref(p);
  return out;
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t n) {
  std::uint32_t c = 0xffffffffu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= data[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

void chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
  auto be32 = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  };
  be32(static_cast<std::uint32_t>(data.size()));
  std::vector<std::uint8_t> typed(type, type + 4);
  typed.insert(typed.end(), data.begin(), data.end());
  out.insert(out.end(), typed.begin(), typed.end());
  be32(crc32(typed.data(), typed.size()));
}

// A PNG that claims 60000 x 60000 pixels (14 GB of RGBA) in a few dozen bytes.
std::vector<std::uint8_t> huge_png() {
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  chunk(out, "IHDR", {0, 0, 0xea, 0x60, 0, 0, 0xea, 0x60, 8, 6, 0, 0, 0});
  chunk(out, "IDAT", {0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
  chunk(out, "IEND", {});
  return out;
}

TEST(BuiltinImage, MakesReadsAndReleasesImages) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  const auto png = rgb_png();
  const ScratchDir scratch("kurlo-builtins-image");
  const std::filesystem::path file = scratch / "image.png";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size());
  const std::filesystem::path fifo = scratch / "image.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const Json rgb_as_rgba = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};

  const std::vector<CallRow> rows = {
      {"builtin:image|new",
       {{"rgba", {255, 0, 0, 255, 0, 255, 0, 128}}, {"width", 2}, {"height", 1}},
       ok({{"rid", 1}, {"width", 2}, {"height", 1}})},
      {"builtin:image|rgba", {{"rid", 1}}, ok({255, 0, 0, 255, 0, 255, 0, 128})},
      {"builtin:image|size", {{"rid", 1}}, ok({{"width", 2}, {"height", 1}})},
      {"builtin:image|new",
       {{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}},
       err("the RGBA data holds 3 bytes but width x height x 4 is 4")},
      {"builtin:image|new",
       {{"rgba", Json::array()}, {"width", 0}, {"height", 1}},
       err("an image must be at least 1x1 pixels")},
      {"builtin:image|new",
       {{"rgba", Json::array()}, {"width", 5000}, {"height", 5000}},
       err("image of 5000x5000 pixels is larger than allowed")},
      {"builtin:image|new",
       {{"rgba", {256}}, {"width", 1}, {"height", 1}},
       err("invalid args `rgba` for command `builtin:image|new`: invalid value: integer `256`, expected u8")},
      {"builtin:image|from_bytes", {{"$bytes", png}}, ok({{"rid", 2}, {"width", 2}, {"height", 2}})},
      {"builtin:image|rgba", {{"rid", 2}}, ok(rgb_as_rgba)},
      {"builtin:image|from_bytes", {{"bytes", png}}, ok({{"rid", 3}, {"width", 2}, {"height", 2}})},
      {"builtin:image|from_bytes",
       {{"$bytes", {1, 2, 3}}},
       err("cannot decode the image: not a PNG, JPEG or ICO image")},
      {"builtin:image|from_bytes",
       {{"$bytes", huge_png()}},
       err("image of 60000x60000 pixels is larger than allowed")},
      {"builtin:image|from_path", {{"path", file.string()}}, ok({{"rid", 4}, {"width", 2}, {"height", 2}})},
      {"builtin:image|rgba", {{"rid", 4}}, ok(rgb_as_rgba)},
      {"builtin:image|from_path", {{"path", "icons/a.png"}}, err("path `icons/a.png` is not absolute")},
      {"builtin:image|from_path",
       {{"path", "/nonexistent/a.png"}},
       err("cannot read the image /nonexistent/a.png: No such file or directory")},
      // Anything but a regular file could block the window for good or never end.
      {"builtin:image|from_path",
       {{"path", "/dev/zero"}},
       err("cannot read the image /dev/zero: not a regular file")},
      {"builtin:image|from_path",
       {{"path", "/dev/ptmx"}},
       err("cannot read the image /dev/ptmx: not a regular file")},
      {"builtin:image|from_path",
       {{"path", fifo.string()}},
       err("cannot read the image " + fifo.string() + ": not a regular file")},
      {"builtin:image|from_path", {{"path", "/tmp"}}, err("cannot read the image /tmp: not a regular file")},
      {"builtin:image|size", {{"rid", 99}}, err("resource id 99 not found")},
      {"builtin:menu|new", {{"kind", "Menu"}}, ok({{"rid", 5}, {"id", "5"}})},
      {"builtin:image|size", {{"rid", 5}}, err("resource id 5 is not an image")},
      // Released ids are gone; closing twice is harmless.
      {"builtin:resources|close", {{"rid", 1}}, ok(nullptr)},
      {"builtin:image|size", {{"rid", 1}}, err("resource id 1 not found")},
      {"builtin:resources|close", {{"rid", 1}}, ok(nullptr)},
      {"builtin:resources|close", {{"rid", 5}}, ok(nullptr)},
      {"builtin:resources|close",
       {},
       err("invalid args `rid` for command `builtin:resources|close`: command builtin:resources|close "
           "missing "
           "required key rid")},
      {"builtin:resources|close",
       {{"rid", "1"}},
       err("invalid args `rid` for command `builtin:resources|close`: invalid type: string \"1\", expected "
           "u32")},
      {"builtin:image|size", {{"rid", 2}}, ok({{"width", 2}, {"height", 2}})},
  };
  auto run = run_page(rows);
  expect_answers(rows, run);
}

// The image fixtures (tests/fixtures/images/make_images.py) through the real engine: each file by
// path and the small ones also as a raw body, every answer as the manifest gives it (the largest
// images may meet the time limit on a loaded machine, which the manifest allows). What is decoded
// is released at once, so the page's budget stays whole; each answer shows the window still works.
TEST(BuiltinImage, AnswersEveryImageFixture) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  const std::filesystem::path dir = std::filesystem::path(KURLO_BINARY_DIR) / "tests/fixtures/images";
  std::ifstream in(dir / "manifest.json");
  ASSERT_TRUE(in) << "the build writes " << (dir / "manifest.json");
  const auto manifest = parse_json(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(manifest.has_value());
  // Every image is released by id right after it is made, whatever its answer: an id that was not
  // made is answered null all the same.
  const std::string after = R"(
    const out = [];
    for (const [command, args] of calls) {
      const call_args = args.$bytes ? new Uint8Array(args.$bytes) : args;
      const answer = await api.core.invoke(command, call_args).then((v) => ({ok: v}), (e) => ({err: String(e)}));
      if (answer.ok) await api.core.invoke('builtin:resources|close', {rid: answer.ok.rid});
      out.push(answer);
    }
    return out;)";
  Json calls = Json::array();
  std::vector<const Json*> expected;
  for (const Json& entry : *manifest) {
    const std::string file = entry.at("file");
    calls.push_back({"builtin:image|from_path", {{"path", (dir / file).string()}}});
    expected.push_back(&entry);
    if (entry.at("bytes").get<std::size_t>() <= 4096) {
      std::ifstream bytes(dir / file, std::ios::binary);
      calls.push_back({"builtin:image|from_bytes",
                       {{"$bytes", std::vector<std::uint8_t>{std::istreambuf_iterator<char>(bytes), {}}}}});
      expected.push_back(&entry);
    }
  }
  PageOptions options;
  options.after = "const calls = " + calls.dump() + ";" + after;
  auto run = run_page({}, options);
  ASSERT_TRUE(run.finished);
  ASSERT_TRUE(run.extra.is_array()) << run.extra.dump();
  ASSERT_EQ(run.extra.size(), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Json& entry = *expected[i];
    const Json& answer = run.extra[i];
    SCOPED_TRACE(
        std::format("{} of {}", calls[i][0].get<std::string>(), entry.at("file").get<std::string>()));
    if (entry.contains("error")) {
      EXPECT_EQ(answer, err(entry.at("error")));
    } else {
      ASSERT_TRUE(answer.contains("ok")) << answer.dump();
      EXPECT_EQ(answer["ok"]["width"], entry.at("width"));
      EXPECT_EQ(answer["ok"]["height"], entry.at("height"));
    }
  }
}

const std::filesystem::path kImageFixtures =
    std::filesystem::path(KURLO_BINARY_DIR) / "tests/fixtures/images";
constexpr std::string_view kDecoder = "kurlo-image-decoder";

// Images that take the decoder a second each: the page's other calls are answered meanwhile, from
// the main loop, before any of them.
TEST(BuiltinImage, AnswersOtherCallsWhileItsImagesDecode) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  PageOptions options;
  options.after = std::format(R"(
    const order = [];
    const decodes = [0, 1, 2].map(() => call('builtin:image|from_path', {{path: {}}})
      .then((answer) => order.push(answer)));
    order.push(await call('builtin:app|name', {{}}));
    await Promise.all(decodes);
    return order;)",
                              Json((kImageFixtures / "jpeg_refinement_no_end.jpg").string()).dump());
  auto run = run_page({}, options);
  ASSERT_TRUE(run.finished);
  ASSERT_TRUE(run.extra.is_array()) << run.extra.dump();
  ASSERT_EQ(run.extra.size(), 4u);
  EXPECT_TRUE(run.extra[0].contains("ok")) << run.extra.dump();
  // Refused for its end, or on a machine slow enough for its time.
  for (std::size_t i = 1; i < 4; ++i)
    EXPECT_TRUE(
        std::regex_match(run.extra[i].value("err", ""),
                         std::regex("cannot decode the image: the data ends too early|image decoding time "
                                    "limit reached: .*")))
        << run.extra.dump();
}

// A document that goes while its images decode takes the decodes with it: their helpers are killed
// (stopped here, they would otherwise run into the 10 s limit) and nothing is made for it, nor for
// the document that follows in the window.
TEST(BuiltinImage, ADocumentThatGoesTakesItsDecodesWithIt) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  const std::string picture = (kImageFixtures / "jpeg_4096_progressive.jpg").string();
  PageOptions options;
  options.after = std::format(R"(
    for (let i = 0; i < 3; i++) call('builtin:image|from_path', {{path: {}}});
    await api.core.invoke('test:step', {{}});
    await new Promise(() => {{}});)",
                              Json(picture).dump());
  options.routes.push_back({{"path", "/pos-next"},
                            {"headers", {{"Content-Type", "text/html; charset=utf-8"}}},
                            {"body", R"(<!doctype html><meta charset="utf-8"><script>(async () => {
          const api = window.__KURLO_DESKTOP__;
          const image = await api.core.invoke('builtin:image|new', {rgba: [1, 2, 3, 4], width: 1, height: 1});
          await api.core.invoke('test:report', {answers: [], extra: image});
        })();</script>)"}});
  std::vector<pid_t> stopped;
  std::size_t left = 99;
  std::thread watcher;
  options.on_step = [&](const shell::App& app, const Json&) {
    stopped = stop_children_named(kDecoder, 2);
    auto window = app.window("main");
    ASSERT_TRUE(window.has_value());
    auto url = window->url();
    ASSERT_TRUE(url.has_value());
    (void)window->navigate(url->substr(0, url->rfind('/')) + "/pos-next");
  };
  options.on_report = [&](const shell::App& app) {
    watcher = std::thread([&, app] {
      // Killed as their document went, then reaped by the shell's loop, which a loaded machine may
      // delay.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while ((left = children_named(kDecoder).size()) > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      app.exit(0);
    });
  };
  auto run = run_page({{"builtin:image|new",
                        {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}},
                        ok({{"rid", 1}, {"width", 1}, {"height", 1}})}},
                      options);
  if (watcher.joinable()) watcher.join();
  EXPECT_EQ(stopped.size(), 2u);
  EXPECT_EQ(left, 0u) << "helpers of the document that went are still there";
  // The first resource made after the one before: nothing was made in between.
  EXPECT_EQ(run.extra, Json({{"rid", 2}, {"width", 1}, {"height", 1}}));
}

}  // namespace
}  // namespace kurlo::test
