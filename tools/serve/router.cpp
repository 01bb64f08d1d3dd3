/*
 * Turns one parsed request into a reply, without touching a socket. handle() runs the origin, host
 * and token checks in that order and then calls route(), which picks by path and passes recordings
 * and POSTs on to their own methods. A reply is either ready (Now) or a piece of work for later
 * (Later), used for encoding, for the player and for camera changes other than controls. Deferred
 * work holds its own copies of names and numbers, but plain pointers to the camera and player,
 * which must therefore outlive it.
 */
#include "router.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tessaron/video_devices.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "api_json.h"
#include "camera.h"
#include "images.h"
#include "json.h"
#include "player.h"
#include "recordings.h"

namespace tessaron::serve {

namespace {

constexpr const char* kCookie = "tessaron_token";

HttpReply Now(HttpResponse r) {
  HttpReply reply;
  reply.response = std::move(r);
  return reply;
}

// The work runs after handle() has returned, so it must not capture the request or a local by
// reference.
HttpReply Later(std::function<HttpResponse()> work) {
  HttpReply reply;
  reply.deferred = std::move(work);
  return reply;
}

HttpResponse JsonError(int status, const std::string& message) {
  return HttpResponse::Json(status, ErrorJson(message));
}

// Any format but "jpg" and "bmp" is encoded as PNG, so callers must check the format first; it
// also becomes the file name's extension. An encoder signals failure by an empty body, which
// becomes a 500.
HttpResponse Still(const std::string& format, const DibView& dib, int quality, const std::string& base) {
  HttpResponse r;
  if (format == "jpg") {
    r.body = EncodeJpeg(dib, quality);
    r.contentType = "image/jpeg";
  } else if (format == "bmp") {
    r.body = EncodeBmp(dib);
    r.contentType = "image/bmp";
  } else {
    r.body = EncodePng(dib);
    r.contentType = "image/png";
  }
  if (r.body.empty()) return JsonError(500, "the picture could not be encoded");
  r.headers.emplace_back("Content-Disposition", "inline; filename=\"" + base + "." + format + "\"");
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

// Host header without its port, lower case: "localhost", "127.0.0.1", "[::1]".
std::string HostName(const std::string& host) {
  std::string h = host;
  // An IPv6 address has colons of its own, so it is cut after the bracket. Cutting "[::1]" at its
  // last colon would leave "[:".
  if (!h.empty() && h[0] == '[') {
    const size_t close = h.find(']');
    h = close == std::string::npos ? h : h.substr(0, close + 1);
  } else {
    const size_t colon = h.rfind(':');
    if (colon != std::string::npos) h = h.substr(0, colon);
  }
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return h;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Expects the output of HostName: lower case and no port. The length test asks for something
// before ".localhost", so "app.localhost" passes and ".localhost" alone does not.
bool LoopbackHost(const std::string& name) {
  return name == "localhost" || name == "[::1]" || name.rfind("127.", 0) == 0 ||
         (name.size() > 10 && name.compare(name.size() - 10, 10, ".localhost") == 0);
}

// "http://HOST[:PORT]" of an Origin header, without the scheme: "HOST[:PORT]".
std::string OriginHost(const std::string& origin) {
  // The origin "null" has no scheme and gives an empty string.
  const size_t scheme = origin.find("://");
  return scheme == std::string::npos ? std::string() : origin.substr(scheme + 3);
}

// For "a=1; tessaron_token=xyz" the second pair loses its leading space and gives "xyz". The '='
// is part of the comparison, so a longer name with the same beginning does not match. The first
// match wins; without one the result is empty.
std::string CookieValue(const std::string& cookies, const std::string& name) {
  size_t at = 0;
  while (at < cookies.size()) {
    size_t end = cookies.find(';', at);
    if (end == std::string::npos) end = cookies.size();
    std::string pair = cookies.substr(at, end - at);
    const size_t first = pair.find_first_not_of(' ');
    pair = first == std::string::npos ? std::string() : pair.substr(first);
    if (pair.compare(0, name.size() + 1, name + "=") == 0) return pair.substr(name.size() + 1);
    at = end + 1;
  }
  return {};
}

// Empty parts are kept: "a.avi/" gives "a.avi" and "", so it is not taken for the bare recording.
// Even an empty path gives one part, which is why recordingRoute may read parts[0] unchecked.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return parts;
}

bool ParseFrameNumber(const std::string& text, long* n) {
  // At most ten digits, so the sum below cannot overflow a 64-bit long. *n is written only on
  // success.
  if (text.empty() || text.size() > 10) return false;
  long v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *n = v;
  return true;
}

}  // namespace

Router::Router(RouterOptions options, Camera* camera, Player* player, Recordings* recordings)
    : options_(std::move(options)), camera_(camera), player_(player), recordings_(recordings) {}

// Differences are gathered over the whole length instead of stopping at the first, so the time
// taken does not tell how many leading characters were right. Only a wrong length returns early.
bool Router::tokenMatches(const std::string& candidate) const {
  const std::string& t = options_.token;
  if (candidate.size() != t.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < t.size(); ++i) diff |= static_cast<unsigned char>(candidate[i] ^ t[i]);
  return diff == 0;
}

HttpReply Router::handle(const HttpRequest& request) const {
  const std::string origin = request.header("origin");
  // The allowed origin is compared exactly, case and port included; the comparison with the Host
  // header below ignores case.
  const bool allowedOrigin = !options_.allowOrigin.empty() && origin == options_.allowOrigin;
  // A page of another site may not drive the camera: a request that names another origin is refused
  // unless that origin was allowed (a browser sends Origin with every cross-site POST and fetch).
  if (!origin.empty() && !allowedOrigin && origin != "null" &&
      Lower(OriginHost(origin)) != Lower(request.header("host"))) {
    return Now(JsonError(403, "cross-origin requests are refused (see --allow-origin)"));
  }
  // Browsers send "null" for pages without an origin of their own, such as sandboxed frames. Such
  // a page may go on to the next checks with GET or HEAD, but not with a method that changes
  // something.
  if (!origin.empty() && !allowedOrigin && origin == "null" && request.method != "GET" &&
      request.method != "HEAD")
    return Now(JsonError(403, "cross-origin requests are refused (see --allow-origin)"));
  // A page of another name that resolves to this machine (DNS rebinding) is refused; a client without a
  // Host header (HTTP/1.0) is no browser.
  const std::string host = request.header("host");
  // Applies only when no token is set; with one, the token check below decides instead.
  if (options_.loopbackOnly && options_.token.empty() && !host.empty() && !LoopbackHost(HostName(host)))
    return Now(JsonError(403, "this server answers only to a loopback host name (localhost, 127.0.0.1)"));

  // A browser's preflight carries no credentials, so it has to be answered before the token check
  // or the real request would never be sent.
  if (allowedOrigin && request.method == "OPTIONS") {
    HttpResponse r;
    r.status = 204;
    r.headers = {{"Access-Control-Allow-Origin", origin},
                 {"Access-Control-Allow-Methods", "GET, POST, DELETE"},
                 {"Access-Control-Allow-Headers", "Authorization, Content-Type"},
                 {"Access-Control-Max-Age", "600"},
                 {"Vary", "Origin"}};
    return Now(r);
  }

  bool viaQuery = false;
  // The sources are tried in order: Authorization header, cookie, query. A later one is read only
  // when the earlier gave nothing, so a wrong token in the header is not rescued by a good cookie.
  // viaQuery tells route() that the browser has no cookie yet.
  if (!options_.token.empty()) {
    std::string given;
    const std::string auth = request.header("authorization");
    if (auth.rfind("Bearer ", 0) == 0) given = auth.substr(7);
    if (given.empty()) given = CookieValue(request.header("cookie"), kCookie);
    if (given.empty() && request.query.count("token")) {
      given = request.arg("token");
      viaQuery = true;
    }
    if (!tokenMatches(given)) {
      HttpResponse r = request.path.rfind("/api/", 0) == 0
                           ? JsonError(401, "a token is needed: open the address tessaron serve printed")
                           : HttpResponse::Text(401,
                                                "A token is needed: open the address tessaron serve printed "
                                                "(http://HOST:PORT/?token=...).");
      r.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"tessaron\"");
      return Now(r);
    }
  }
  HttpReply reply = route(request, viaQuery);
  // The reply depends on the request's Origin, so Vary keeps a cache from giving it to another
  // one.
  if (allowedOrigin) {
    reply.response.headers.emplace_back("Access-Control-Allow-Origin", origin);
    reply.response.headers.emplace_back("Vary", "Origin");
  }
  return reply;
}

// The file argument is joined to the folder unchecked, so it must stay a fixed name chosen by
// route(), never text from the request.
HttpResponse Router::page(const std::string& file, const std::string& type) const {
  const std::string path = options_.www + "/" + file;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return HttpResponse::Text(500, "the page's file " + path + " is missing");
  }
  HttpResponse r;
  // The open descriptor travels in the reply instead of the content; its size comes from the same
  // descriptor.
  r.fd = fd;
  r.fdSize = static_cast<uint64_t>(st.st_size);
  r.contentType = type;
  // The browser may keep a copy but must ask again before using it, so a changed page shows at the
  // next load.
  r.headers.emplace_back("Cache-Control", "no-cache");
  r.headers.emplace_back(
      "Content-Security-Policy",
      "default-src 'self'; img-src 'self' blob: data:; style-src 'self'; script-src 'self'; "
      "frame-ancestors 'none'");
  r.headers.emplace_back("X-Frame-Options", "DENY");
  return r;
}

HttpReply Router::snapshot(const std::string& format) const {
  if (!camera_) return Now(JsonError(503, "no camera"));
  // The shared pointer keeps this frame alive even when the hub moves on to a newer one.
  std::shared_ptr<const LiveFrame> frame = camera_->hub()->newest();
  if (!frame) return Now(JsonError(503, "no frame yet: " + camera_->status().error));
  const std::string base = "snapshot-" + std::to_string(frame->sequence);
  // The stream's part already holds this frame as JPEG, so those bytes are copied out and nothing
  // is encoded again.
  if (format == "jpg" && frame->part) {
    HttpResponse r;
    r.contentType = "image/jpeg";
    r.body = frame->part->substr(frame->jpegOffset, frame->jpegSize);
    r.headers.emplace_back("Content-Disposition", "inline; filename=\"" + base + ".jpg\"");
    r.headers.emplace_back("Cache-Control", "no-store");
    return Now(r);
  }
  // A still gets at least quality 90: a stream at 75 gives 90, one at 95 keeps 95. It matters only
  // for JPEG.
  const int quality = camera_->quality() < 90 ? 90 : camera_->quality();
  // Capturing frame by value holds the pixels that DibView merely points to until the encoding is
  // done.
  return Later([frame, format, quality, base] {
    return Still(format, DibView{frame->dib.data(), frame->width, frame->height, 24}, quality, base);
  });
}

HttpReply Router::route(const HttpRequest& request, bool viaQueryToken) const {
  const std::string& m = request.method;
  const std::string& p = request.path;
  // HEAD takes the same path as GET and gets the same reply; nothing here drops the body.
  const bool get = m == "GET" || m == "HEAD";
  if (p == "/" || p == "/index.html") {
    if (!get) return Now(HttpResponse::Text(405, "use GET"));
    HttpResponse r = page("index.html", "text/html; charset=utf-8");
    // The token of the address printed at start is kept in a cookie for the page's own requests.
    if (viaQueryToken)
      r.headers.emplace_back(
          "Set-Cookie", std::string(kCookie) + "=" + options_.token + "; Path=/; HttpOnly; SameSite=Strict");
    return Now(r);
  }
  if (p == "/app.js" && get) return Now(page("app.js", "text/javascript; charset=utf-8"));
  if (p == "/style.css" && get) return Now(page("style.css", "text/css; charset=utf-8"));
  if (p == "/stream.mjpg") {
    if (!get) return Now(HttpResponse::Text(405, "use GET"));
    if (!camera_) return Now(JsonError(503, "no camera"));
    HttpResponse r;
    r.contentType = std::string("multipart/x-mixed-replace;boundary=") + kBoundary;
    r.headers.emplace_back("Cache-Control", "no-store, no-cache, must-revalidate");
    r.headers.emplace_back("Pragma", "no-cache");
    // Each viewer gets a source of its own, all fed by the camera's one hub.
    r.stream = std::make_shared<MjpegSource>(camera_->hub());
    return Now(r);
  }
  if (p == "/snapshot.jpg" || p == "/snapshot.bmp" || p == "/snapshot.png") {
    if (!get) return Now(HttpResponse::Text(405, "use GET"));
    return snapshot(p.substr(p.size() - 3));
  }
  if (p.rfind("/recordings/", 0) == 0) return recordingRoute(request, p.substr(12));
  if (p.rfind("/api/", 0) == 0) {
    const std::string what = p.substr(5);
    // POST leaves here, before the camera and folder checks below; apiPost makes its own.
    if (m == "POST") return apiPost(request, what);
    if (!get) return Now(JsonError(405, "use GET or POST"));
    const int driver = camera_ ? camera_->driver() : 0;
    std::string json, error;
    if (what == "status") {
      if (!camera_) return Now(JsonError(503, "no camera"));
      // connections is empty until it is set, and calling an empty std::function throws, hence the
      // test.
      return Now(HttpResponse::Json(200, StatusJson(camera_->status(), camera_->hub()->clients.load(),
                                                    connections ? connections() : 0)));
    }
    if (what == "drivers") return Now(HttpResponse::Json(200, DriversJson()));
    if (what == "codecs") return Now(HttpResponse::Json(200, CodecsJson()));
    if (what == "formats" || what == "controls") {
      if (!camera_) return Now(JsonError(503, "no camera"));
      const bool ok =
          what == "formats" ? FormatsJson(driver, &json, &error) : ControlsJson(driver, &json, &error);
      return Now(ok ? HttpResponse::Json(200, json) : JsonError(503, error));
    }
    if (what == "recordings") {
      if (!recordings_) return Now(JsonError(503, "no recordings folder"));
      const std::string now = camera_ ? camera_->status().recording.name : std::string();
      // The name is passed to the list only while a recording is active, so a finished one is not
      // marked as still being written.
      const bool active = camera_ && camera_->status().recording.active;
      return Now(HttpResponse::Json(200, RecordingsJson(recordings_->list(), active ? now : "")));
    }
    if (what.rfind("recordings/", 0) == 0) {
      const std::string name = what.substr(11);
      if (!recordings_ || !player_) return Now(JsonError(503, "no player"));
      // A bad name is answered at once and never reaches the player.
      if (!Recordings::ValidName(name)) return Now(JsonError(404, "no recording named " + name));
      Player* player = player_;
      return Later([player, name] {
        RecordingInfo info;
        std::string why;
        // Stands unless the player sets a more precise status.
        int status = 500;
        if (!player->info(name, &info, &why, &status)) return JsonError(status, why);
        return HttpResponse::Json(200, RecordingInfoJson(name, info));
      });
    }
    return Now(JsonError(404, "no such API: /api/" + what));
  }
  return Now(HttpResponse::Text(404, "not found"));
}

HttpReply Router::apiPost(const HttpRequest& request, const std::string& what) const {
  std::map<std::string, std::string> body;
  // An empty body counts as an empty object, so the caller hears which field is missing and not
  // that the JSON is bad.
  if (!ParseFlatJson(request.body.empty() ? std::string("{}") : request.body, &body))
    return Now(JsonError(400, "the body is not a flat JSON object"));
  if (!camera_) return Now(JsonError(503, "no camera"));
  Camera* camera = camera_;
  if (what == "controls") {
    int64_t value = 0;
    const auto name = body.find("name");
    if (name == body.end() || name->second.empty() || name->second.size() > 64)
      return Now(JsonError(400, "give the control's \"name\""));
    if (!JsonInt(body, "value", INT64_MIN, INT64_MAX, &value))
      return Now(JsonError(400, "give a whole \"value\""));
    std::string error;
    // Done at once, not deferred. The controls are then read back from the driver, so the reply
    // shows their state after the change and not merely the value asked for.
    if (!SetVideoControl(camera->driver(), name->second, value, &error)) return Now(JsonError(422, error));
    std::string json;
    if (!ControlsJson(camera->driver(), &json, &error)) return Now(JsonError(503, error));
    return Now(HttpResponse::Json(200, json));
  }
  if (what == "format") {
    int64_t width = 0, height = 0, fps = 0;
    // Width and height come together: giving only one fails the JsonInt of the other and answers
    // 400. Fields left out stay 0, which the range checks never let a client send.
    const bool hasSize = body.count("width") || body.count("height");
    if (hasSize && (!JsonInt(body, "width", 1, 8192, &width) || !JsonInt(body, "height", 1, 8192, &height)))
      return Now(JsonError(400, "\"width\" and \"height\" are whole numbers from 1 to 8192"));
    if (body.count("fps") && !JsonInt(body, "fps", 1, 1000, &fps))
      return Now(JsonError(400, "\"fps\" is a whole number from 1 to 1000"));
    return Later([camera, width, height, fps] {
      // call() hands back the job's message; an empty one means success, here as for recording.
      const std::string why = camera->call([camera, width, height, fps] {
        return camera->setFormat(static_cast<int>(width), static_cast<int>(height), static_cast<int>(fps));
      });
      if (!why.empty()) return JsonError(422, why);
      return HttpResponse::Json(200, StatusJson(camera->status(), camera->hub()->clients.load(), 0));
    });
  }
  if (what == "record") {
    // body[...] would insert a missing key, so count() is asked first.
    const std::string action = body.count("action") ? body["action"] : "";
    if (action == "start") {
      if (!recordings_) return Now(JsonError(503, "no recordings folder"));
      std::string name = body.count("name") ? body["name"] : "";
      if (name.empty()) name = recordings_->newName();
      if (!Recordings::ValidName(name))
        return Now(JsonError(400,
                             "a recording's name is letters, digits, '.', '_' and '-', ends in .avi and "
                             "does not begin with '.'"));
      // An early answer for a taken name. The start itself comes later and can still be refused,
      // also with 409.
      if (recordings_->exists(name)) return Now(JsonError(409, name + " exists"));
      const std::string path = recordings_->path(name);
      return Later([camera, path, name] {
        const std::string why =
            camera->call([camera, path, name] { return camera->startRecording(path, name); });
        if (!why.empty()) return JsonError(409, why);
        return HttpResponse::Json(200, StatusJson(camera->status(), camera->hub()->clients.load(), 0));
      });
    }
    if (action == "stop") {
      Player* player = player_;
      return Later([camera, player] {
        // The name is read before the stop, while the status still describes this recording. The
        // reader is forgotten only after a successful stop, so that the next look opens the
        // finished file and not a view of it from when it was shorter.
        const std::string name = camera->status().recording.name;
        const std::string why = camera->call([camera] { return camera->stopRecording(); });
        if (!why.empty()) return JsonError(409, why);
        if (player && !name.empty()) player->forget(name);
        return HttpResponse::Json(200, StatusJson(camera->status(), camera->hub()->clients.load(), 0));
      });
    }
    return Now(JsonError(400, "\"action\" is \"start\" or \"stop\""));
  }
  return Now(JsonError(404, "no such API: POST /api/" + what));
}

HttpReply Router::recordingRoute(const HttpRequest& request, const std::string& rest) const {
  if (!recordings_) return Now(JsonError(503, "no recordings folder"));
  const std::vector<std::string> parts = Split(rest);
  // A reference into parts, valid only within this call; the deferred work below captures a copy.
  const std::string& name = parts[0];
  if (!Recordings::ValidName(name)) return Now(HttpResponse::Text(404, "no recording named " + name));
  const bool get = request.method == "GET" || request.method == "HEAD";
  if (parts.size() == 1) {
    if (request.method == "DELETE") {
      // The file being recorded is not deleted, since the writer would go on filling a file
      // without a name.
      if (camera_) {
        const CameraStatus s = camera_->status();
        if (s.recording.active && s.recording.name == name)
          return Now(JsonError(409, name + " is being recorded; stop it first"));
      }
      std::string why;
      if (!recordings_->remove(name, &why)) return Now(JsonError(404, why));
      // An unlinked file stays readable through a reader that is already open, so the player must
      // drop its reader after the deletion. The reply waits for that.
      if (player_) {
        Player* player = player_;
        return Later([player, name] {
          player->forget(name);
          return HttpResponse::Json(200, "{\"schema\":1,\"deleted\":" + JsonQuote(name) + "}");
        });
      }
      return Now(HttpResponse::Json(200, "{\"schema\":1,\"deleted\":" + JsonQuote(name) + "}"));
    }
    if (!get) return Now(HttpResponse::Text(405, "use GET or DELETE"));
    uint64_t size = 0;
    const int fd = recordings_->openFile(name, &size);
    if (fd < 0) return Now(HttpResponse::Text(404, "no recording named " + name));
    HttpResponse r;
    // The reply carries the descriptor on, so even a file deleted meanwhile can be sent in full.
    r.fd = fd;
    r.fdSize = size;
    r.contentType = "video/x-msvideo";
    r.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + name + "\"");
    return Now(r);
  }
  // NAME/frames/N.jpg|.bmp|.png
  if (parts.size() != 3 || parts[1] != "frames" || !get) return Now(HttpResponse::Text(404, "not found"));
  const std::string& file = parts[2];
  // "12.png" splits into frame 12 and format "png". The format is checked against the three known
  // ones because Still would turn any other into PNG.
  const size_t dot = file.rfind('.');
  long n = 0;
  const std::string format = dot == std::string::npos ? "" : file.substr(dot + 1);
  if (dot == std::string::npos || !ParseFrameNumber(file.substr(0, dot), &n) ||
      (format != "jpg" && format != "bmp" && format != "png"))
    return Now(HttpResponse::Text(404, "frames are NAME/frames/N.jpg, N.bmp or N.png"));
  if (!player_) return Now(JsonError(503, "no player"));
  // Frames are refused while the file is still being written; other recordings can be viewed
  // meanwhile.
  if (camera_) {
    const CameraStatus s = camera_->status();
    if (s.recording.active && s.recording.name == name)
      return Now(JsonError(409, name + " is being recorded; stop it first"));
  }
  Player* player = player_;
  return Later([player, name, n, format] {
    FramePixels pixels;
    RecordingInfo info;
    std::string why;
    int status = 500;
    if (!player->frame(name, n, &pixels, &info, &why, &status)) return JsonError(status, why);
    // The last four characters, ".avi", are cut off: frame 12 of "run-3.avi" is named
    // "run-3-12.jpg". pixels lives until Still returns, as DibView only points into it.
    HttpResponse r = Still(format, DibView{pixels.dib.data(), pixels.width, pixels.height, 24}, 95,
                           name.substr(0, name.size() - 4) + "-" + std::to_string(n));
    r.headers.emplace_back("X-Frame-Number", std::to_string(n));
    r.headers.emplace_back("X-Frame-Count", std::to_string(info.frames));
    r.headers.emplace_back("X-Frame-Time", JsonNumber(info.frameTime(n)));
    return r;
  });
}

}  // namespace tessaron::serve
