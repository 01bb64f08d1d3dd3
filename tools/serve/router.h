// The web host's requests: the checks every request passes (token, host, origin) and the routes of the
// page, the stream, the stills, the API and the recordings. Independent of the server library, so that
// the fuzz target drives it as the server does.
#pragma once

#include <string>

#include "http_types.h"

namespace tessaron::serve {

class Camera;
class Player;
class Recordings;

struct RouterOptions {
  std::string token;         // empty: no token asked (loopback only)
  std::string allowOrigin;   // "https://lab.example:8443": that origin may call the API from its pages
  bool loopbackOnly = true;  // listening on loopback: the Host header must name a loopback host
  std::string www;           // the page's folder
};

class Router {
 public:
  // camera and player may be null (the fuzz target): their routes answer 503.
  Router(RouterOptions options, Camera* camera, Player* player, Recordings* recordings);
  HttpReply handle(const HttpRequest& request) const;
  // Set by the server for /api/status.
  std::function<unsigned()> connections;

 private:
  HttpReply route(const HttpRequest& request, bool viaQueryToken) const;
  HttpResponse page(const std::string& file, const std::string& type) const;
  HttpReply snapshot(const std::string& format) const;
  HttpReply recordingRoute(const HttpRequest& request, const std::string& rest) const;
  HttpReply apiPost(const HttpRequest& request, const std::string& what) const;
  bool tokenMatches(const std::string& candidate) const;

  RouterOptions options_;
  Camera* camera_;
  Player* player_;
  Recordings* recordings_;
};

}  // namespace tessaron::serve
