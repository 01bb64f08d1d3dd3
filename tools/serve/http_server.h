// The web host's HTTP server on libmicrohttpd: one event loop (epoll) for every client, so that many
// clients of a live stream cost no thread each. It bounds what a client may send (header memory,
// body size, idle time, connections) and answers a handler's deferred work from a few worker threads
// while the connection waits suspended.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_types.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace tessaron::serve {

struct ListenAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
  bool loopback = false;
  std::string text;  // "127.0.0.1:8080", "[::1]:8080"
};

// "HOST:PORT", "[V6]:PORT", ":PORT" (every address) or "PORT" (loopback); HOST is an address or
// "localhost". False with *error when it is none of these.
bool ParseListenAddress(const std::string& text, ListenAddress* out, std::string* error);

struct HttpLimits {
  size_t maxBody = 64 * 1024;           // bytes of a request body; more is answered 413
  size_t headerMemory = 16 * 1024;      // the request line and headers; more is answered 431 or 414
  unsigned idleSeconds = 15;            // a client that sends or takes nothing for this long is closed
  unsigned maxClients = 128;            // connections at once; the next ones are answered 503
  unsigned maxClientsPerAddress = 100;  // from one address
  unsigned workers = 2;                 // threads for deferred work
};

class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  HttpServer(Handler handler, HttpLimits limits);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens and serves from now on. False with *error ("cannot listen on 127.0.0.1:8080: Address
  // already in use").
  bool start(const ListenAddress& address, std::string* error);
  // The port it listens on (the one the system chose for port 0).
  int port() const;
  // Stops accepting, ends the streams (their sources must answer End by now), waits for deferred work.
  void stop();

  unsigned connections() const { return connections_.load(); }

  // Library callbacks.
  struct Connection;
  int onRequest(MHD_Connection* connection, const char* url, const char* method, const char* uploadData,
                size_t* uploadSize, void** state);
  void onCompleted(void** state);
  void onConnection(bool opened);
  void suspend(MHD_Connection* connection);
  void resume(MHD_Connection* connection);

 private:
  void queueResponse(MHD_Connection* connection, HttpResponse& response);
  void workerLoop();

  Handler handler_;
  HttpLimits limits_;
  MHD_Daemon* daemon_ = nullptr;
  std::atomic<unsigned> connections_{0};
  std::atomic<int> suspended_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace tessaron::serve
