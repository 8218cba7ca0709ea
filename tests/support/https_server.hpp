// A loopback HTTPS server for one test: tests/support/https_fixture.py run as a child process,
// answering from a route table (see that file for the members of a route). The certificate is
// issued by the test CA that the system trusts, for localhost names and 127.0.0.1.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.hpp"

namespace kurlo::test {

class HttpsServer {
 public:
  // Starts the server and waits until it listens; throws std::runtime_error when it cannot.
  explicit HttpsServer(const Json& routes);
  ~HttpsServer();  // kills the server and waits for it

  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://<host>:<port>", for any host the certificate names.
  std::string base_url(std::string_view host = "localhost") const;
  // Every request received so far, oldest first: {method, path, query, target, host, headers,
  // body, body_base64}.
  std::vector<Json> requests() const;

 private:
  pid_t pid_ = -1;
  int lifeline_ = -1;  // write end of the server's standard input, never written
  std::uint16_t port_ = 0;
  std::filesystem::path dir_;
};

}  // namespace kurlo::test
