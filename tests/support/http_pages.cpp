/*
 * Serves fixed pages over HTTP/1.0 on a loopback port that the kernel picks. The constructor binds
 * and listens before starting a single thread running serve. That thread handles one connection at
 * a time: it reads the request head, answers from pages_ and closes the connection. The destructor
 * wakes the thread through a pipe and joins it, and only then closes the descriptors the thread
 * polls.
 */
#include "support/http_pages.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace kurlo::test {

HttpPages::HttpPages(std::map<std::string, std::string> pages,
                     std::function<void(const std::string& path)> on_request)
    : pages_(std::move(pages)), on_request_(std::move(on_request)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The address is zeroed, so the port is 0 and the kernel chooses a free one; getsockname below
  // reads that choice back.
  bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(listen_fd_, 16);
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] { serve(); });
}

HttpPages::~HttpPages() {
  // One byte is enough; serve returns on any event at the pipe's read end.
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  thread_.join();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
}

std::string HttpPages::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpPages::serve() {
  for (;;) {
    // Waits with no timeout. A wake event is checked first, so the loop ends even while a
    // connection is waiting.
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) <= 0) continue;
    if (fds[1].revents) return;
    int conn = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    std::string request;
    char buf[4096];
    // Reads only up to the blank line that ends the head, and ignores any body. It gives up after
    // 2 seconds of silence or at end of stream, then still answers with whatever path it parsed.
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd p{conn, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) break;
      ssize_t n = read(conn, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    std::string path;
    // The path is the second space-separated token of the request line, with the query dropped;
    // "GET /a.html?x=1 HTTP/1.1" gives "/a.html".
    if (auto sp = request.find(' '); sp != std::string::npos) {
      auto end = request.find(' ', sp + 1);
      path = request.substr(sp + 1, end - sp - 1);
      if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
    }
    if (on_request_) on_request_(path);
    auto it = pages_.find(path);
    std::string body = it == pages_.end() ? "not found" : it->second;
    std::string head =
        std::string(it == pages_.end() ? "HTTP/1.0 404 Not Found" : "HTTP/1.0 200 OK") +
        "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n";
    std::string out = head + body;
    size_t off = 0;
    while (off < out.size()) {
      ssize_t n = write(conn, out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(conn);
  }
}

}  // namespace kurlo::test
