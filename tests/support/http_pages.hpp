// A plain HTTP server on 127.0.0.1 that serves fixed pages, for tests that load remote pages.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>

namespace kurlo::test {

class HttpPages {
 public:
  // Path ("/frame.html") to HTML text; any other path answers 404. `on_request` runs on the server's
  // thread with each request's path, before its answer goes.
  explicit HttpPages(std::map<std::string, std::string> pages,
                     std::function<void(const std::string& path)> on_request = {});
  ~HttpPages();
  HttpPages(const HttpPages&) = delete;
  HttpPages& operator=(const HttpPages&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;

 private:
  void serve();
  std::map<std::string, std::string> pages_;
  std::function<void(const std::string& path)> on_request_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace kurlo::test
