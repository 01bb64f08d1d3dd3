// The web host's view of one HTTP exchange, independent of the server library: what the handlers see
// and what they answer. The server fills a request from the library's callbacks and sends the answer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tessaron::serve {

struct HttpRequest {
  std::string method;                          // "GET", "POST" ...
  std::string path;                            // percent-decoded by the server, without the query
  std::map<std::string, std::string> query;    // decoded query arguments (the last of a repeated name)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // at most the server's body limit
  bool peerLoopback = false;                   // the client connects from 127.0.0.0/8 or ::1

  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
  std::string arg(const std::string& name) const {
    auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
  }
};

// A live stream's source: the server asks it for the next part to send whenever the socket can take
// more, and it answers either bytes, "nothing yet" (after arranging to be woken through wake), or the end.
class StreamSource {
 public:
  enum class Next { Data, Wait, End };
  virtual ~StreamSource() = default;
  // Sets *part to the next bytes to send (Data; shared, not copied, between the clients of a stream),
  // or registers wake to be called once when there is something (Wait; suspend is called under the
  // source's lock before it returns, so that a wake cannot come before the suspension), or says the
  // stream is over (End).
  virtual Next next(std::shared_ptr<const std::string>* part, const std::function<void()>& suspend,
                    std::function<void()> wake) = 0;
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  int fd = -1;  // a file to send instead of body (the server closes it), fdSize bytes
  uint64_t fdSize = 0;
  std::shared_ptr<StreamSource> stream;  // an endless response instead of body

  static HttpResponse Text(int status, std::string text) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(text);
    if (!r.body.empty() && r.body.back() != '\n') r.body += '\n';
    return r;
  }
  static HttpResponse Json(int status, std::string json) {
    HttpResponse r;
    r.status = status;
    r.contentType = "application/json";
    r.body = std::move(json);
    r.body += '\n';
    return r;
  }
};

// What a handler answers: a response now, or work that may take a while (a frame of a recording, a
// format change) to run off the server's thread; the connection waits for it without holding the server.
struct HttpReply {
  HttpResponse response;
  std::function<HttpResponse()> deferred;  // set: run it on a worker, send what it returns
};

}  // namespace tessaron::serve
