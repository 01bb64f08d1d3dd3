// libFuzzer target: arbitrary requests through the web host's handlers as the HTTP server hands them
// over (method, decoded path, query arguments, headers, body), with a recordings folder that holds a
// recording, a link out of it and a hidden file; deferred work runs at once, as a worker would run it.
//
// Input: line 1 the method, line 2 the path, line 3 the query ("a=b&c=d"), then "name: value" header
// lines up to an empty line, then the body.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "player.h"
#include "recordings.h"
#include "router.h"

using namespace tessaron::serve;

namespace {

struct World {
  std::string folder;
  Recordings recordings;
  std::unique_ptr<Player> player;
  std::unique_ptr<Router> router;
  std::unique_ptr<Router> tokenRouter;

  World() {
    char pattern[] = "/tmp/fuzz-serve-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    folder = made ? made : "/tmp";
    const std::string rec = folder + "/rec";
    std::string error;
    recordings.open(rec, &error);
    std::ofstream(folder + "/secret.avi") << "RIFF outside";
    std::ofstream(rec + "/.hidden.avi") << "hidden";
    std::ofstream(rec + "/broken.avi") << "RIFF\x10\0\0\0AVI LIST";
    (void)::symlink((folder + "/secret.avi").c_str(), (rec + "/link.avi").c_str());
    player = std::make_unique<Player>(recordings);
    RouterOptions open;
    open.www = folder;
    router = std::make_unique<Router>(open, nullptr, player.get(), &recordings);
    RouterOptions guarded = open;
    guarded.token = "fuzz-token-0123456789";
    guarded.loopbackOnly = false;
    guarded.allowOrigin = "https://lab.example";
    tokenRouter = std::make_unique<Router>(guarded, nullptr, player.get(), &recordings);
  }
  ~World() {
    router.reset();
    tokenRouter.reset();
    player.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

std::string Line(const std::string& text, size_t* at) {
  if (*at >= text.size()) return {};
  size_t end = text.find('\n', *at);
  if (end == std::string::npos) end = text.size();
  std::string line = text.substr(*at, end - *at);
  *at = end + 1;
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  HttpRequest request;
  request.method = Line(text, &at);
  request.path = Line(text, &at);
  const std::string query = Line(text, &at);
  size_t q = 0;
  while (q < query.size()) {
    size_t amp = query.find('&', q);
    if (amp == std::string::npos) amp = query.size();
    const std::string pair = query.substr(q, amp - q);
    const size_t eq = pair.find('=');
    request.query[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
    q = amp + 1;
  }
  for (std::string line = Line(text, &at); !line.empty(); line = Line(text, &at)) {
    const size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    request.headers[name] =
        colon == std::string::npos
            ? ""
            : line.substr(colon + 1 + (line.size() > colon + 1 && line[colon + 1] == ' '));
  }
  request.body = at < text.size() ? text.substr(at) : std::string();
  request.peerLoopback = (size & 1) != 0;
  const Router& router = (size & 2) ? *world.tokenRouter : *world.router;
  HttpReply reply = router.handle(request);
  HttpResponse response = reply.deferred ? reply.deferred() : reply.response;
  if (response.fd >= 0) ::close(response.fd);
  // Nothing outside the folder may change.
  struct stat st {};
  if (::lstat((world.folder + "/secret.avi").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) std::abort();
  if (::lstat((world.folder + "/rec/link.avi").c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) std::abort();
  return 0;
}
