#include "support/dashboard.hpp"

#include <httplib.h>
#include <strings.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

namespace talvor::test {

// strcasecmp ordering makes "Content-Type" and "content-type" equivalent keys in the multimap, so
// a lookup finds a header whatever case the client sent.
bool HeaderNameLess::operator()(const std::string& a, const std::string& b) const {
  return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::string Request::header(const std::string& key) const {
  auto it = headers.find(key);
  // A sentinel rather than an empty string, so that a header sent with an empty value can be told
  // apart from one not sent.
  return it == headers.end() ? std::string("<absent>") : it->second;
}

void healthy(const Request& req, Response& res) {
  using Json = nlohmann::ordered_json;
  if (req.method == "GET" && req.path == "/cli/token/verify") {
    res.set_content(
        R"({"organisation_id": "org_9", "token_prefix": "tv_ab", "scopes": ["releases:write", "artifacts:write"]})",
        "application/json");
  } else if (req.method == "POST" && req.path == "/cli/releases") {
    Json payload = Json::parse(req.body);
    // The version and product name are echoed from the request's JSON body; a field the body lacks
    // comes back as null.
    Json answer = {{"release", {{"id", 42}, {"version", payload["version"]}}},
                   {"product", {{"name", payload["product_name"]}}}};
    res.set_content(answer.dump(), "application/json");
  } else if (req.method == "POST" && req.path == "/cli/releases/42/artifacts") {
    Json body = Json::parse(req.body);
    Json answer = {{"id", 5}, {"filename", body["filename"]}, {"size_bytes", body["size_bytes"]}};
    res.set_content(answer.dump(), "application/json");
  } else {
    res.status = 404;
    res.set_content("no route", "text/plain");
  }
}

struct Dashboard::Impl {
  Handler handler;
  std::unique_ptr<httplib::Server> server;
  std::string scheme;
  int port = 0;
  std::thread thread;
  // requests is written on the server thread and read from test threads, so every access goes
  // through this mutex.
  mutable std::mutex mutex;
  std::vector<Request> requests;

  void start() {
    // A TLS server whose certificate or key could not be loaded is not valid; start then leaves
    // port 0 and no thread, so valid() is false and the destructor has nothing to join.
    if (!server->is_valid()) return;
    auto route = [this](const httplib::Request& in, httplib::Response& out) {
      Request req{in.method, in.path, in.body, {}};
      for (const auto& [k, v] : in.headers) req.headers.emplace(k, v);
      {
        std::lock_guard<std::mutex> lock(mutex);
        // The request is recorded before the handler runs, so it is listed even when the handler's
        // answer is never sent.
        requests.push_back(req);
      }
      Response res;
      handler(req, res);
      out.status = res.status;
      for (const auto& [k, v] : res.headers) out.set_header(k, v);
      if (res.chunk) {
        // The chunk function is copied into the provider because res goes out of scope when route
        // returns; the result of sink.write tells the library whether to keep going.
        auto chunk = res.chunk;
        out.set_content_provider(res.streamed_size, res.content_type,
                                 [chunk](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                   std::string piece = chunk(offset, length);
                                   return sink.write(piece.data(), piece.size());
                                 });
      } else {
        out.set_content(res.body, res.content_type);
      }
    };
    server->Get(".*", route);
    server->Post(".*", route);
    server->Put(".*", route);
    server->Delete(".*", route);
    // bind_to_any_port returns a negative value on failure, which valid() reports through its port
    // > 0 test.
    port = server->bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server->listen_after_bind(); });
  }
};

Dashboard::Dashboard(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->server = std::make_unique<httplib::Server>();
  impl_->scheme = "http";
  impl_->start();
}

Dashboard::Dashboard(Handler handler, const Tls& tls) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->server = std::make_unique<httplib::SSLServer>(tls.cert.c_str(), tls.key.c_str());
  impl_->scheme = "https";
  impl_->start();
}

Dashboard::~Dashboard() {
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool Dashboard::valid() const { return impl_->server->is_valid() && impl_->port > 0; }

std::string Dashboard::url() const { return impl_->scheme + "://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<Request> Dashboard::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace talvor::test
