#pragma once
// A dashboard stand-in: a real HTTP (or HTTPS) server on 127.0.0.1 in a
// thread that records every request and answers through a handler. The HTTP
// library stays inside dashboard.cpp, so it is compiled once for all tests.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace talvor::test {

// Header names compare without regard to case, as HTTP has them.
struct HeaderNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, HeaderNameLess>;

struct Request {
  std::string method, path, body;
  Headers headers;
  bool has(const std::string& key) const { return headers.find(key) != headers.end(); }
  std::string header(const std::string& key) const;  // "<absent>" when not sent
};
using Recorded = Request;

struct Response {
  int status = 200;
  std::string body, content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  // A body of `streamed_size` bytes made in pieces by chunk(offset, at most
  // this many bytes), for answers too large to hold.
  std::uint64_t streamed_size = 0;
  std::function<std::string(std::uint64_t offset, std::size_t max)> chunk;

  void set_content(std::string content, std::string type) {
    body = std::move(content);
    content_type = std::move(type);
  }
  void set_header(std::string key, std::string value) { headers.emplace_back(std::move(key), std::move(value)); }
};

using Handler = std::function<void(const Request&, Response&)>;

// The answers a healthy dashboard gives: the token verifies, the release is
// created with id 42 and echoes the payload, artifacts are accepted.
void healthy(const Request& req, Response& res);

struct Tls {
  std::filesystem::path cert, key;  // PEM files
};

class Dashboard {
 public:
  explicit Dashboard(Handler handler = healthy);
  Dashboard(Handler handler, const Tls& tls);
  ~Dashboard();
  Dashboard(const Dashboard&) = delete;
  Dashboard& operator=(const Dashboard&) = delete;

  bool valid() const;  // false when the server could not start (bad TLS files)
  std::string url() const;
  std::vector<Request> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvor::test
