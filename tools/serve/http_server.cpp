/*
 * Serves HTTP through libmicrohttpd, whose one internal thread runs the callbacks, and a pool of
 * workers for slow jobs. onRequest gathers the body, builds an HttpRequest and asks the handler;
 * the reply is queued at once, or its deferred work goes to jobs_ while the connection is
 * suspended, and the worker resumes it so that onRequest can queue the result. Streams suspend in
 * the same way when their source has nothing new. suspend and resume must come in pairs, because
 * stop waits up to five seconds for suspended_ to reach zero before it ends the daemon.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>

namespace tessaron::serve {

namespace {

bool IsLoopback(const sockaddr* a) {
  if (a == nullptr) return false;
  if (a->sa_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr) >> 24) == 127;
  if (a->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

MHD_Result CollectPair(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* map = static_cast<std::map<std::string, std::string>*>(cls);
  if (key == nullptr) return MHD_YES;
  std::string name = key;
  (*map)[name] = value ? value : "";
  return MHD_YES;
}

MHD_Result CollectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* map = static_cast<std::map<std::string, std::string>*>(cls);
  if (key == nullptr) return MHD_YES;
  std::string name = key;
  // Header names are case-insensitive in HTTP, so the map holds them in lower case and lookups
  // must use that.
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  (*map)[name] = value ? value : "";
  return MHD_YES;
}

MHD_Result AccessCallback(void* cls, MHD_Connection* connection, const char* url, const char* method,
                          const char*, const char* uploadData, size_t* uploadSize, void** state) {
  return static_cast<HttpServer*>(cls)->onRequest(connection, url, method, uploadData, uploadSize, state)
             ? MHD_YES
             : MHD_NO;
}

void CompletedCallback(void* cls, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
  static_cast<HttpServer*>(cls)->onCompleted(state);
}

void ConnectionCallback(void* cls, MHD_Connection*, void**, MHD_ConnectionNotificationCode code) {
  static_cast<HttpServer*>(cls)->onConnection(code == MHD_CONNECTION_NOTIFY_STARTED);
}

// One streamed response: the part being sent and where in it the socket stands.
struct StreamState {
  std::shared_ptr<StreamSource> source;
  MHD_Connection* connection = nullptr;
  HttpServer* server = nullptr;
  std::shared_ptr<const std::string> part;
  size_t offset = 0;
};

// Hands over at most max bytes of the current part and asks the source for another once it is used
// up: 70000 bytes with max 32768 go as 32768, 32768 and 4464. Returning 0 on Wait relies on the
// source having suspended the connection; otherwise the daemon would soon call again for nothing.
ssize_t StreamReader(void* cls, uint64_t, char* buffer, size_t max) {
  auto* s = static_cast<StreamState*>(cls);
  if (!s->part || s->offset >= s->part->size()) {
    s->part.reset();
    s->offset = 0;
    // The callbacks capture these copies and not s, as the source may keep them after this call
    // returns.
    MHD_Connection* connection = s->connection;
    HttpServer* server = s->server;
    switch (s->source->next(
        &s->part, [server, connection] { server->suspend(connection); },
        [server, connection] { server->resume(connection); })) {
      case StreamSource::Next::Data:
        break;
      case StreamSource::Next::Wait:
        return 0;
      case StreamSource::Next::End:
        return MHD_CONTENT_READER_END_OF_STREAM;
    }
    if (!s->part || s->part->empty()) return 0;
  }
  const size_t n = std::min(max, s->part->size() - s->offset);
  std::memcpy(buffer, s->part->data() + s->offset, n);
  s->offset += n;
  return static_cast<ssize_t>(n);
}

void StreamFree(void* cls) { delete static_cast<StreamState*>(cls); }

}  // namespace

bool ParseListenAddress(const std::string& text, ListenAddress* out, std::string* error) {
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      *error = "'" + text + "' is not [ADDRESS]:PORT";
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else if (text.find(':') == std::string::npos) {
    host = "127.0.0.1";
    port = text;
  } else {
    const size_t colon = text.rfind(':');
    if (text.find(':') != colon) {
      *error = "'" + text + "': write an IPv6 address in brackets, [::1]:8080";
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  char* end = nullptr;
  const long number = std::strtol(port.c_str(), &end, 10);
  // *end catches trailing text such as 80x, and the empty check a missing port, which strtol would
  // read as 0.
  if (port.empty() || *end != '\0' || number < 0 || number > 65535) {
    *error = "'" + text + "': the port is a number from 0 to 65535";
    return false;
  }
  if (host == "localhost") host = "127.0.0.1";
  *out = ListenAddress{};
  if (host.empty() || host == "*") host = "0.0.0.0";
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out->address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out->address);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(number));
    out->length = sizeof(sockaddr_in);
    out->text = host + ":" + std::to_string(number);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(number));
    out->length = sizeof(sockaddr_in6);
    out->text = "[" + host + "]:" + std::to_string(number);
  } else {
    *error = "'" + host + "' is not an IP address (give 127.0.0.1, 0.0.0.0, [::1] or localhost)";
    return false;
  }
  out->loopback = IsLoopback(reinterpret_cast<const sockaddr*>(&out->address));
  return true;
}

// State of one request, not of a socket: onRequest creates it on its first call and onCompleted
// deletes it.
struct HttpServer::Connection {
  std::string body;
  bool tooLarge = false;
  bool deferred = false;          // suspended while a worker runs the handler's work
  std::atomic<bool> done{false};  // the work's response is in `response`
  HttpResponse response;
};

HttpServer::HttpServer(Handler handler, HttpLimits limits) : handler_(std::move(handler)), limits_(limits) {}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::start(const ListenAddress& address, std::string* error) {
  for (unsigned i = 0; i < limits_.workers; ++i) workers_.emplace_back([this] { workerLoop(); });
  unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ITC;
  if (address.address.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
  // The library's own socket, so that a failure to listen can say why.
  errno = 0;
  // The library's limits lie above the server's own, so that a surplus client still reaches
  // onRequest and gets a 503: with maxClients at 32, up to 48 connections are let in.
  daemon_ =
      MHD_start_daemon(flags, 0, nullptr, nullptr, &AccessCallback, this, MHD_OPTION_SOCK_ADDR,
                       &address.address, MHD_OPTION_CONNECTION_LIMIT,
                       static_cast<unsigned>(limits_.maxClients + 16), MHD_OPTION_PER_IP_CONNECTION_LIMIT,
                       static_cast<unsigned>(limits_.maxClientsPerAddress + 8), MHD_OPTION_CONNECTION_TIMEOUT,
                       limits_.idleSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits_.headerMemory,
                       MHD_OPTION_NOTIFY_COMPLETED, &CompletedCallback, this, MHD_OPTION_NOTIFY_CONNECTION,
                       &ConnectionCallback, this, MHD_OPTION_LISTENING_ADDRESS_REUSE, 1, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    const int code = errno;
    *error = "cannot listen on " + address.text + (code ? std::string(": ") + std::strerror(code) : "");
    stop();
    return false;
  }
  return true;
}

// Asks the daemon, because with port 0 the system picks the number.
int HttpServer::port() const {
  if (daemon_ == nullptr) return 0;
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  return info ? info->port : 0;
}

void HttpServer::stop() {
  if (daemon_ != nullptr) {
    // Suspended connections must be resumed before the daemon goes: the stream sources have ended and
    // the deferred work finishes, each resuming its connection.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The workers must still run here, since they resume the deferred requests. The wait gives up
    // after five seconds.
    while (suspended_.load() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    MHD_Daemon* d = daemon_;
    daemon_ = nullptr;
    MHD_stop_daemon(d);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
  workers_.clear();
}

void HttpServer::workerLoop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // Reached with an empty queue only when stopping, so jobs queued before stop are still run.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

void HttpServer::suspend(MHD_Connection* connection) {
  suspended_.fetch_add(1);
  MHD_suspend_connection(connection);
}

void HttpServer::resume(MHD_Connection* connection) {
  suspended_.fetch_sub(1);
  MHD_resume_connection(connection);
}

void HttpServer::onConnection(bool opened) {
  if (opened)
    connections_.fetch_add(1);
  else
    connections_.fetch_sub(1);
}

void HttpServer::onCompleted(void** state) {
  delete static_cast<Connection*>(*state);
  *state = nullptr;
}

void HttpServer::queueResponse(MHD_Connection* connection, HttpResponse& r) {
  MHD_Response* response = nullptr;
  if (r.stream) {
    auto* s = new StreamState;
    s->source = r.stream;
    s->connection = connection;
    s->server = this;
    response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 32 * 1024, &StreamReader, s, &StreamFree);
    // Once made, the response owns s and frees it through StreamFree; without a response it is
    // freed here.
    if (response == nullptr) delete s;
  } else if (r.fd >= 0) {
    response = MHD_create_response_from_fd64(r.fdSize, r.fd);
    // The response closes the descriptor when it is destroyed; if none was made, that falls to
    // this line, and -1 then keeps r from naming a descriptor it no longer owns.
    if (response == nullptr) ::close(r.fd);
    r.fd = -1;
  } else {
    // Copied, because r may be gone before the body is sent.
    response = MHD_create_response_from_buffer(r.body.size(), r.body.data(), MHD_RESPMEM_MUST_COPY);
  }
  if (response == nullptr) return;
  MHD_add_response_header(response, "Content-Type", r.contentType.c_str());
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
  for (const auto& [name, value] : r.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
  MHD_queue_response(connection, static_cast<unsigned>(r.status), response);
  MHD_destroy_response(response);
}

// The daemon calls this several times for one request: first with no state, then per piece of
// body, then with size 0 to get the answer, and again after a deferred request is resumed.
int HttpServer::onRequest(MHD_Connection* connection, const char* url, const char* method,
                          const char* uploadData, size_t* uploadSize, void** state) {
  auto* c = static_cast<Connection*>(*state);
  if (c == nullptr) {
    *state = c = new Connection;
    return 1;
  }
  if (*uploadSize > 0) {
    // With maxBody 100 and 80 bytes held, a piece of 30 makes 110 and is dropped. Pieces are still
    // taken in, and the 413 goes out once the body has ended.
    if (c->body.size() + *uploadSize > limits_.maxBody) {
      c->tooLarge = true;
    } else {
      c->body.append(uploadData, *uploadSize);
    }
    *uploadSize = 0;
    return 1;
  }
  if (c->deferred) {
    if (!c->done) return 1;  // woken early: the work is still running
    c->deferred = false;
    queueResponse(connection, c->response);
    return 1;
  }
  HttpResponse early;
  bool answered = false;
  if (c->tooLarge) {
    early = HttpResponse::Text(
        413, "request body too large (at most " + std::to_string(limits_.maxBody) + " bytes)");
    answered = true;
  } else if (connections_.load() > limits_.maxClients) {
    early = HttpResponse::Text(503, "too many clients (at most " + std::to_string(limits_.maxClients) + ")");
    early.headers.emplace_back("Retry-After", "5");
    answered = true;
  }
  if (answered) {
    queueResponse(connection, early);
    return 1;
  }
  HttpRequest request;
  request.method = method ? method : "";
  request.path = url ? url : "";
  request.body = std::move(c->body);
  MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &CollectPair, &request.query);
  MHD_get_connection_values(connection, MHD_HEADER_KIND, &CollectHeader, &request.headers);
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  request.peerLoopback = info && IsLoopback(info->client_addr);
  // Runs on the daemon's only thread, so slow work here would hold up all connections; it belongs
  // in reply.deferred.
  HttpReply reply = handler_(request);
  if (!reply.deferred) {
    queueResponse(connection, reply.response);
    return 1;
  }
  c->deferred = true;
  // Suspended before the job is queued: a worker could otherwise finish and resume first, and the
  // connection would then be suspended for good.
  suspend(connection);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back([this, c, connection, work = std::move(reply.deferred)] {
      // The order matters: the response is complete before done is set, and c is not touched after
      // resume, when the request may end and delete it.
      c->response = work();
      c->done = true;
      resume(connection);
    });
  }
  wake_.notify_one();
  return 1;
}

}  // namespace tessaron::serve
