// An HTTPS (or plain HTTP) server on 127.0.0.1 for tests, with a CA minted when it starts. It
// records every request and answers each from a handler; every answer closes its connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tovik::controlclient::testing {

struct Request {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Path() const { return target.substr(0, target.find('?')); }
  std::string Query() const {
    const auto q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q + 1);
  }
};

struct Response {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // before anything is sent
};

using Handler = std::function<Response(const Request&)>;

class Server {
 public:
  enum class Mode { kHttps, kHttp };
  explicit Server(Handler handler, Mode mode = Mode::kHttps);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "https://127.0.0.1:PORT" (or http).
  std::string Url() const;
  // The minted CA certificate, PEM.
  const std::string& CaPem() const { return ca_pem_; }
  std::vector<Request> Requests() const;
  // Connections accepted, including those whose request never completed.
  int Connections() const { return connections_; }

 private:
  struct Tls;
  void AcceptLoop();
  void Serve(int fd);
  void Record(Request request);
  bool SleepUnlessStopped(std::chrono::milliseconds delay);

  Handler handler_;
  Mode mode_;
  std::unique_ptr<Tls> tls_;
  std::string ca_pem_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::condition_variable stopped_;
  std::vector<Request> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace tovik::controlclient::testing
