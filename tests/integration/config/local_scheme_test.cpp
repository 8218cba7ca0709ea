// The local scheme handler serves the shell's pages at the one address the shell writes. The engine
// hands it every other spelling as written (a user name, a port, an escaped host, capitals, a final
// dot), and each is an origin of its own to the engine or shares the pairing page's storage; none of
// them is served. A local page asks for each: a request the handler refuses fails.
#include <gtest/gtest.h>

#include "builtin_page.hpp"
#include "support/x_display.hpp"

namespace kurlo::test {
namespace {

TEST(LocalScheme, ServesTheLocalPagesAtTheirOneAddressOnly) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ok());
  // Address → served. The first four the engine makes the plain address before the handler sees it.
  const Json table = {
      {"kurlo://pos.localhost/index.html", true},      {"KURLO://pos.localhost/index.html", true},
      {"kurlo://@pos.localhost/index.html", true},     {"kurlo://pos.localhost:/index.html", true},
      {"kurlo://u@pos.localhost/index.html", false},   {"kurlo://u:p@pos.localhost/index.html", false},
      {"kurlo://pos.localhost:443/index.html", false}, {"kurlo://pos%2Elocalhost/index.html", false},
      {"kurlo://%70os.localhost/index.html", false},   {"kurlo://POS.LOCALHOST/index.html", false},
      {"kurlo://pos.localhost./index.html", false},    {"kurlo://pos%E3%80%82localhost/index.html", false},
      {"kurlo://localhost/index.html", false},
  };
  PageOptions options;
  options.remote = false;
  Json urls = Json::array();
  for (const auto& [url, served] : table.items()) urls.push_back(url);
  // A request with a user name in its address: fetch refuses to make one, a same-origin
  // XMLHttpRequest sends it. Other origins answer without CORS headers: an opaque answer is served.
  options.after = "const urls = " + urls.dump() + ";\n" + R"(
    const served = (url) => new URL(url).username
      ? new Promise((resolve) => {
          const x = new XMLHttpRequest();
          x.onload = () => resolve(x.status === 200 && x.responseText.length > 0);
          x.onerror = () => resolve(false);
          x.open('GET', url);
          x.send();
        })
      : fetch(url, {mode: 'no-cors', cache: 'no-store'}).then(() => true, () => false);
    const out = {};
    for (const url of urls) out[url] = await served(url);
    return out;
  )";
  auto run = run_page({}, options);
  EXPECT_EQ(run.extra, table);
}

}  // namespace
}  // namespace kurlo::test
