// The tenant API commands against a loopback HTTPS server whose certificate comes from the test CA.
#include "app/tenant_api.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <string>

#include "support/https_server.hpp"
#include "support/tcp_loopback.hpp"

namespace kurlo::app {
namespace {

using test::HttpsServer;

constexpr std::string_view kTenantPath = "/api/public/terminal-tenant";
constexpr std::string_view kRedeemPath = "/api/public/terminal-pairing/redeem";

// Each server route is the answer object with its path added under "path".
Json route(std::string path, Json answer) {
  answer["path"] = std::move(path);
  return answer;
}

std::string header(const Json& request, std::string_view name) {
  for (const auto& h : request["headers"]) {
    std::string key = h[0];
    if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return h[1];
  }
  return "<none>";
}

// The expected queries show the encoding: a space becomes '+', '&' becomes %26, 'é' becomes its
// two UTF-8 bytes %C3%A9, an empty value still sends "slug=", dots pass unchanged, and surface=pos
// always follows.
TEST(TenantApiWire, LookupIsAGetWithTheEncodedQueryAndNoHeadersOfItsOwn) {
  HttpsServer server(Json::array({route(std::string(kTenantPath), {{"echo", true}})}));
  struct Case {
    std::string kind, value, query;
  };
  const Case cases[] = {
      {"slug", "a b&c", "slug=a+b%26c&surface=pos"},
      {"slug", "café", "slug=caf%C3%A9&surface=pos"},
      {"slug", "", "slug=&surface=pos"},
      {"hostname", "caja.tienda.mx", "hostname=caja.tienda.mx&surface=pos"},
  };
  for (const auto& c : cases) {
    auto r = fetch_terminal_tenant_at(server.base_url(), c.kind, c.value);
    ASSERT_TRUE(r) << r.error();
    // The echo route sends back the request it received, so the result's body describes what the
    // client put on the wire.
    EXPECT_EQ((*r)["status"], 200);
    const Json& seen = (*r)["body"];
    EXPECT_EQ(seen["method"], "GET");
    EXPECT_EQ(seen["target"], std::string(kTenantPath) + "?" + c.query);
    EXPECT_EQ(seen["body"], "");
    // None of these four headers reaches the server on a lookup.
    EXPECT_EQ(header(seen, "Content-Type"), "<none>");
    EXPECT_EQ(header(seen, "Accept-Encoding"), "<none>");
    EXPECT_EQ(header(seen, "User-Agent"), "<none>");
    EXPECT_EQ(header(seen, "Cookie"), "<none>");
  }
}

// The code stays a string, so its leading zeros survive; the body is compact JSON with no spaces,
// code first, then surface.
TEST(TenantApiWire, RedeemIsAPostOfCompactJson) {
  HttpsServer server(Json::array({route(std::string(kRedeemPath), {{"method", "POST"}, {"echo", true}})}));
  auto r = redeem_terminal_code_at(server.base_url(), "007001");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["status"], 200);
  const Json& seen = (*r)["body"];
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_EQ(seen["target"], kRedeemPath);
  EXPECT_EQ(seen["body"], R"({"code":"007001","surface":"pos"})");
  EXPECT_EQ(header(seen, "Content-Type"), "application/json");
  EXPECT_EQ(header(seen, "Accept-Encoding"), "<none>");
}

// The kind must match exactly, so a capital letter or a trailing space refuses it, and a
// five-digit code is refused where six-digit codes elsewhere pass. The empty request list shows
// that each refusal happens before any connection.
TEST(TenantApiWire, RefusedArgumentsSendNothing) {
  HttpsServer server(Json::array({route(std::string(kTenantPath), {{"echo", true}})}));
  EXPECT_FALSE(fetch_terminal_tenant_at(server.base_url(), "Slug", "demo"));
  EXPECT_FALSE(fetch_terminal_tenant_at(server.base_url(), "hostname ", "demo"));
  EXPECT_FALSE(redeem_terminal_code_at(server.base_url(), "12345"));
  EXPECT_TRUE(server.requests().empty());
}

// Every HTTP status, including 3xx, 4xx and 5xx, comes back as a successful result holding status
// and body. The body is null unless the reply parses as JSON: no body, HTML, a literal null and a
// body cut short after 5 bytes all give null. A non-UTF-8 charset in Content-Type does not stop
// parsing, and a body with no length, read until the connection closes, is still parsed.
TEST(TenantApiReply, EveryStatusIsAnAnswerAndOnlyJsonIsABody) {
  // Each case sits under its own prefix, used as the endpoint.
  struct Case {
    std::string name;
    Json answer;
    std::string reply;
  };
  const Case cases[] = {
      {"no-content", {{"status", 204}}, R"({"body":null,"status":204})"},
      {"empty", {{"status", 200}}, R"({"body":null,"status":200})"},
      {"html",
       {{"status", 200},
        {"headers", {{"Content-Type", "text/html"}}},
        {"body", "<html><body>hola</body></html>"}},
       R"({"body":null,"status":200})"},
      {"null", {{"status", 200}, {"body", "null"}}, R"({"body":null,"status":200})"},
      {"not-found",
       {{"status", 404}, {"json", {{"code", "TENANT_NOT_FOUND"}, {"message", "No existe"}}}},
       R"({"body":{"code":"TENANT_NOT_FOUND","message":"No existe"},"status":404})"},
      {"server-error", {{"status", 503}, {"json", {1, 2}}}, R"({"body":[1,2],"status":503})"},
      {"latin1-header",
       {{"status", 200},
        {"headers", {{"Content-Type", "application/json; charset=iso-8859-1"}}},
        {"body", "{\"nombre\":\"Café\"}"}},
       R"({"body":{"nombre":"Café"},"status":200})"},
      {"cut-off",
       {{"status", 200}, {"body", "{\"slug\":\"demo\"}"}, {"body_bytes", 5}, {"stall", 0}},
       R"({"body":null,"status":200})"},
      {"close-delimited",
       {{"status", 200}, {"body", "{\"slug\":\"demo\"}"}, {"no_length", true}},
       R"({"body":{"slug":"demo"},"status":200})"},
      {"not-modified", {{"status", 304}}, R"({"body":null,"status":304})"},
      {"redirect-without-target",
       {{"status", 302}, {"json", {{"a", 1}}}},
       R"({"body":{"a":1},"status":302})"},
  };
  Json routes = Json::array();
  // Each route path is "/<name>" followed by the tenant path, so a base URL ending in "/<name>"
  // makes the client's own tenant path land on that case's route.
  for (const auto& c : cases) routes.push_back(route("/" + c.name + std::string(kTenantPath), c.answer));
  HttpsServer server(routes);
  for (const auto& c : cases) {
    auto r = fetch_terminal_tenant_at(server.base_url() + "/" + c.name, "slug", "demo");
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(r->dump(), c.reply) << c.name;
  }
}

// For "nine" the tenant route redirects to hop/1, and hops 1 to 8 each redirect onward, 302 on odd
// hops and 301 on even ones, so 9 redirects are followed before hop/9 answers. "ten" builds the
// same chain with 10 redirects, and that one is refused.
TEST(TenantApiRedirects, AreFollowedNineTimesAndATenthIsRefused) {
  // /nine/... and /ten/... each start a chain: /<name>/hop/1 ... /<name>/hop/<n> answers.
  Json routes = Json::array();
  for (auto [name, hops] : {std::pair{"nine", 9}, std::pair{"ten", 10}}) {
    std::string prefix = std::string("/") + name;
    routes.push_back(route(prefix + std::string(kTenantPath), {{"redirect", prefix + "/hop/1"}}));
    for (int i = 1; i < hops; ++i)
      routes.push_back(
          route(prefix + "/hop/" + std::to_string(i),
                {{"status", i % 2 ? 302 : 301}, {"redirect", prefix + "/hop/" + std::to_string(i + 1)}}));
    routes.push_back(route(prefix + "/hop/" + std::to_string(hops), {{"json", {{"hops", hops}}}}));
  }
  HttpsServer server(routes);

  auto nine = fetch_terminal_tenant_at(server.base_url() + "/nine", "slug", "demo");
  ASSERT_TRUE(nine) << nine.error();
  EXPECT_EQ(nine->dump(), R"({"body":{"hops":9},"status":200})");

  // The error names the address first requested, not the hop where the chain was cut off.
  const std::string ten_address = server.base_url() + "/ten" + std::string(kTenantPath);
  auto ten = fetch_terminal_tenant_at(server.base_url() + "/ten", "slug", "demo");
  ASSERT_FALSE(ten);
  EXPECT_TRUE(ten.error().starts_with("No se pudo conectar con " + ten_address + ": ")) << ten.error();
  // Something must follow the prefix, so the message carries a cause after the address.
  EXPECT_GT(ten.error().size(), ("No se pudo conectar con " + ten_address + ": ").size());
}

// The redirect leads to a second server under the name api.localhost; its 410 and JSON body come
// back as the answer, not as an error.
TEST(TenantApiRedirects, ReachAnotherAddressAndReportItsStatus) {
  HttpsServer target(Json::array({route("/final", {{"status", 410}, {"json", {{"code", "GONE"}}}})}));
  HttpsServer server(
      Json::array({route(std::string(kTenantPath),
                         {{"status", 307}, {"redirect", target.base_url("api.localhost") + "/final"}})}));
  auto r = fetch_terminal_tenant_at(server.base_url(), "slug", "demo");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"body":{"code":"GONE"},"status":410})");
  // A 307 keeps the method and the body.
  HttpsServer redeem(Json::array({route(std::string(kRedeemPath), {{"status", 307}, {"redirect", "/again"}}),
                                  route("/again", {{"echo", true}})}));
  // The target "/again" is relative, so it resolves on the same server, where the echo shows the
  // redirected request.
  auto p = redeem_terminal_code_at(redeem.base_url(), "123456");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ((*p)["body"]["method"], "POST");
  EXPECT_EQ((*p)["body"]["body"], R"({"code":"123456","surface":"pos"})");
}

// In each case the HTTPS server is reached, yet the call fails as a connection error naming the
// first address. The third case adds a relative 308 hop first, so the refusal still holds after an
// HTTPS-to-HTTPS redirect. No connection finishes on the plain listener.
TEST(TenantApiRedirects, FromHttpsToPlainHttpAreRefusedAsConnectionFailures) {
  // A plain listener that would keep whatever reached it.
  test::TcpSink plain;
  const std::string plain_base = "http://127.0.0.1:" + std::to_string(plain.port());
  // Both lambdas are stored as std::function in each case, so one loop drives lookups and redeems
  // alike.
  auto lookup = [](const std::string& base) { return fetch_terminal_tenant_at(base, "slug", "demo"); };
  auto redeem = [](const std::string& base) { return redeem_terminal_code_at(base, "123456"); };
  struct Case {
    const char* name;
    std::string path;
    Json routes;
    std::function<Result<Json>(const std::string& base)> call;
  };
  const std::string tenant(kTenantPath), redeem_path(kRedeemPath);
  const Case cases[] = {
      {"lookup", tenant, Json::array({route(tenant, {{"status", 302}, {"redirect", plain_base + tenant}})}),
       lookup},
      {"redeem", redeem_path,
       Json::array({route(redeem_path, {{"status", 307}, {"redirect", plain_base + redeem_path}})}), redeem},
      {"redeem after an https hop", redeem_path,
       Json::array({route(redeem_path, {{"status", 308}, {"redirect", "/hop"}}),
                    route("/hop", {{"status", 302}, {"redirect", plain_base + redeem_path}})}),
       redeem},
  };
  for (const auto& c : cases) {
    HttpsServer server(c.routes);
    auto r = c.call(server.base_url());
    ASSERT_FALSE(r) << c.name << ": " << r->dump();
    // The expected prefix uses the case's own path, which is the address the first request went
    // to.
    const std::string prefix = "No se pudo conectar con " + server.base_url() + c.path + ": ";
    EXPECT_TRUE(r.error().starts_with(prefix)) << c.name << ": " << r.error();
    EXPECT_GT(r.error().size(), prefix.size()) << c.name;
    EXPECT_FALSE(server.requests().empty()) << c.name;
  }
  EXPECT_EQ(plain.finished_connections(), 0u) << "nothing went out in clear";
}

TEST(TenantApiFailures, NoServerOrAnUntrustedNameIsAConnectionError) {
  // A port that was just free: nothing listens on it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Binding to port zero lets the kernel choose a free loopback port; getsockname reads that port
  // back and closing the socket leaves nothing listening on it.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  const std::string closed = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto r = fetch_terminal_tenant_at(closed, "slug", "demo");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("No se pudo conectar con " + closed + std::string(kTenantPath) + ": "))
      << r.error();

  // The certificate does not name this host: TLS checks stay on.
  HttpsServer server(Json::array({route(std::string(kRedeemPath), {{"json", {{"ok", true}}}})}));
  // The same server under a host name its certificate does not cover. An empty request list shows
  // the failure happens during TLS, before any HTTP request reaches the server.
  const std::string unnamed = server.base_url("unnamed.localhost");
  auto t = redeem_terminal_code_at(unnamed, "123456");
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().starts_with("No se pudo conectar con " + unnamed + std::string(kRedeemPath) + ": "))
      << t.error();
  EXPECT_TRUE(server.requests().empty());
  // The same server under a name it holds answers.
  auto ok = redeem_terminal_code_at(server.base_url(), "123456");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->dump(), R"({"body":{"ok":true},"status":200})");
}

// stalled-body sends its head and 3 body bytes, then stalls for 60 s; stalled-head holds back even
// the head; stalled-redeem sends a 201 head and no body. When the deadline passes after the head,
// the status comes back with a null body; before the head, it is a connection error.
// std::launch::async gives each call its own thread.
TEST(TenantApiDeadline, FifteenSecondsCoverTheHeadAndTheBody) {
  // Both stalls run at once on the real deadline, so the test costs one deadline.
  HttpsServer server(Json::array({
      route("/stalled-body" + std::string(kTenantPath),
            {{"status", 200}, {"json", {{"slug", "demo"}}}, {"body_bytes", 3}, {"stall", 60}}),
      route("/stalled-head" + std::string(kTenantPath), {{"head_delay", 60}, {"json", {{"slug", "demo"}}}}),
      route("/stalled-redeem" + std::string(kRedeemPath),
            {{"status", 201}, {"body", "{\"tenant\":{}}"}, {"body_bytes", 0}, {"stall", 60}}),
  }));
  auto body = std::async(std::launch::async, [&] {
    return fetch_terminal_tenant_at(server.base_url() + "/stalled-body", "slug", "demo");
  });
  auto head = std::async(std::launch::async, [&] {
    return fetch_terminal_tenant_at(server.base_url() + "/stalled-head", "slug", "demo");
  });
  auto redeem = std::async(std::launch::async, [&] {
    return redeem_terminal_code_at(server.base_url() + "/stalled-redeem", "000000");
  });

  auto b = body.get();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->dump(), R"({"body":null,"status":200})");

  auto h = head.get();
  ASSERT_FALSE(h);
  const std::string prefix =
      "No se pudo conectar con " + server.base_url() + "/stalled-head" + std::string(kTenantPath) + ": ";
  EXPECT_TRUE(h.error().starts_with(prefix)) << h.error();
  EXPECT_GT(h.error().size(), prefix.size());

  auto p = redeem.get();
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->dump(), R"({"body":null,"status":201})");
}

// Barrier 2 holds each request until two have arrived, with a 10 s limit; the echoed query shows
// each answer went back to the call that sent it.
TEST(TenantApiConcurrency, TwoLookupsRunTogetherAndEachGetsItsOwnAnswer) {
  // The server holds each request until both are in; one after the other would time out (504).
  HttpsServer server(Json::array(
      {route(std::string(kTenantPath), {{"barrier", 2}, {"barrier_timeout", 10}, {"echo", true}})}));
  auto first = std::async(std::launch::async,
                          [&] { return fetch_terminal_tenant_at(server.base_url(), "slug", "primera"); });
  auto second = std::async(std::launch::async, [&] {
    return fetch_terminal_tenant_at(server.base_url(), "hostname", "segunda.mx");
  });
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ((*a)["status"], 200);
  EXPECT_EQ((*b)["status"], 200);
  EXPECT_EQ((*a)["body"]["query"], "slug=primera&surface=pos");
  EXPECT_EQ((*b)["body"]["query"], "hostname=segunda.mx&surface=pos");
}

}  // namespace
}  // namespace kurlo::app
