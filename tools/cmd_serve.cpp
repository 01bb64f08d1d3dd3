// `tessaron serve`: the camera and its recordings in a browser. One thread owns the live control, one
// the recordings' readers; the HTTP server's event loop holds the clients (see http_server.h).
#include <signal.h>
#include <sys/random.h>
#include <tessaron/video_devices.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "command.h"
#include "devices.h"
#include "serve/api_json.h"
#include "serve/camera.h"
#include "serve/http_server.h"
#include "serve/json.h"
#include "serve/player.h"
#include "serve/recordings.h"
#include "serve/router.h"

#ifndef TESSARON_SERVE_WWW
// Fallback for builds that do not define the page's folder themselves; FindWww returns it as its
// last choice.
#define TESSARON_SERVE_WWW ""
#endif

namespace {

namespace cli = tessaron::cli;
using namespace tessaron::serve;

// Help text and option table for the command. The option names must match the strings that run
// looks up, and the defaults and ranges quoted here are separate literals in run (port 8080,
// quality 80, 128 clients, 1 to 1000 frames a second), so a change in one place needs the same
// change in the other.
const cli::Spec kSpec{
    "serve",
    {"[--driver N | --device D] [--listen ADDRESS:PORT] [--recordings DIR] [--token T] [--json]"},
    "show a capture driver and its recordings in a web browser",
    "Serves a page with the live picture of the capture driver, its formats and controls (applied at "
    "once), stills (JPEG, BMP or PNG), recording to AVI files, the list of recordings (download, delete) "
    "and a player that steps a recording frame by frame through the library's reader. Stops on Ctrl-C "
    "(SIGINT) or SIGTERM; a recording that runs then is closed.\n\n"
    "Addresses: GET / (the page), /stream.mjpg (the live picture as multipart/x-mixed-replace JPEG "
    "frames, each with X-Timestamp: the frame's capture time in seconds of CLOCK_MONOTONIC; a slow client "
    "skips frames and never slows the camera or the other clients), "
    "/snapshot.jpg, /snapshot.bmp, /snapshot.png, /recordings/NAME (the file), "
    "/recordings/NAME/frames/N.jpg (also .bmp, .png: frame N as the reader steps to it), and the JSON API: "
    "GET /api/status, /api/drivers, /api/formats, /api/controls, /api/codecs, /api/recordings, "
    "/api/recordings/NAME; POST /api/controls {\"name\": N, \"value\": V}, POST /api/format {\"width\": W, "
    "\"height\": H, \"fps\": F}, POST /api/record {\"action\": \"start\"|\"stop\", \"name\": \"x.avi\"}; "
    "DELETE /recordings/NAME. Every JSON answer carries \"schema\": 1; a failure is {\"error\": TEXT} "
    "with an HTTP status that says what kind.\n\n"
    "Safety: by default only this machine may connect (127.0.0.1). On any other address a token is "
    "required: the one given by --token, else a random one printed at start in the page's address "
    "(http://HOST:PORT/?token=T). A client gives it once in the address (the page keeps it in a "
    "cookie), as 'Authorization: Bearer T', or as ?token=T. Pages of other sites may not use the server "
    "unless --allow-origin names their origin. Recording names are plain file names of the recordings "
    "folder (letters, digits, '.', '_', '-', ending in .avi); links are not followed. Requests are "
    "bounded: 16 KiB of headers, 64 KiB of body, 15 s of silence, 128 clients (then 503).\n\n"
    "A camera that is lost or busy shows in the page and in /api/status (\"state\": \"lost\" or "
    "\"busy\"); the server tries it again every second and the stream resumes when it is back.",
    {
        cli::DriverOption(),
        cli::DeviceOption(),
        {"--listen", "", "ADDRESS:PORT",
         "Where to listen: 127.0.0.1:8080 (the default), [::1]:8080, 0.0.0.0:8080 (every address; needs a "
         "token), or a port alone on loopback. Port 0 lets the system choose (the address printed says "
         "which)."},
        {"--recordings", "", "DIR",
         "The folder of recordings, made when missing. Default: the current folder."},
        {"--token", "", "T",
         "The token clients must give, 16 to 128 letters, digits, '-' or '_'. Required for every request "
         "when given; on a non-loopback address without it a random token is made and printed."},
        {"--allow-origin", "", "ORIGIN",
         "Let pages of this origin (\"https://lab.example:8443\") call the server (CORS); without it "
         "requests that come from another site's page are refused."},
        {"--size", "", "WxH", "Frame size to ask the driver for. Default: the driver's current size."},
        cli::FpsOption("Frame rate to ask the driver for, 1 to 1000 frames a second. Default: 30."),
        {"--quality", "", "Q", "JPEG quality of the live stream, 1 to 100. Default 80."},
        {"--max-clients", "", "N", "Connections at once, 1 to 4096; more are answered 503. Default 128."},
        {"--json", "", "",
         "Print the start as one JSON object on standard output: {\"schema\": 1, \"url\": ..., \"listen\": "
         "..., "
         "\"port\": N, \"token_required\": B, \"token\": T, \"driver\": N, \"name\": ..., \"recordings\": "
         "DIR}."},
    },
    {"tessaron serve\n# the first camera (or the test pattern) on http://127.0.0.1:8080/",
     "tessaron serve --listen 0.0.0.0:8080 --recordings ~/lab/runs\n# on the network, with a printed token",
     "curl -s http://127.0.0.1:8080/api/status"},
    cli::Operand::None,
};

// Makes the token for a start without --token on a non-loopback address. 16 bytes become 32 hex
// digits, a length and alphabet that ValidToken would also accept.
std::string RandomToken() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof(bytes)) {
    const ssize_t n = ::getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string t;
  // The high half of the byte goes first: 0xa7 gives "a7".
  for (const unsigned char b : bytes) t += hex[b >> 4], t += hex[b & 15];
  return t;
}

// The accepted characters need no escaping in a URL, which lets run append the token to "?token="
// as it is. An empty token fails on length, so an explicitly empty --token is a usage error and
// does not switch the token off.
bool ValidToken(const std::string& t) {
  if (t.size() < 16 || t.size() > 128) return false;
  for (const char c : t)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

// Looks for the page's folder in order: the TESSARON_WWW variable if not empty, the share folder
// beside the running program, then the path set at build time. Only the second is tested for
// index.html here; run tests whichever comes back.
std::string FindWww() {
  if (const char* env = std::getenv("TESSARON_WWW"); env && *env) return env;
  char self[PATH_MAX];
  // readlink writes no terminating zero, so one byte is held back for the one added below.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n > 0) {
    self[n] = '\0';
    std::string dir(self);
    dir = dir.substr(0, dir.rfind('/'));
    const std::string installed = dir + "/../share/tessaron/www";
    if (::access((installed + "/index.html").c_str(), R_OK) == 0) return installed;
  }
  return TESSARON_SERVE_WWW;
}

// Checks the options first, then the recordings folder and page files, and only then starts the
// camera and server, so a bad command line or missing folder ends the command before any of them
// runs. After printing the address the main thread just waits for a signal, then shuts down.
int run(const cli::Args& args) {
  if (!args.operands().empty())
    return cli::Usage(args, "unexpected argument '%s'", args.operands()[0].c_str());
  // A width, height or fps of 0 means the option was not given. 0 lies outside the range accepted
  // for --fps, so it cannot be confused with a user's value, and it is handed to Camera unchanged.
  long width = 0, height = 0, fps = 0, quality = 80, maxClients = 128;
  if (!cli::SizeOption(args, "--size", 8192, &width, &height) ||
      !cli::IntOption(args, "--fps", 1, 1000, &fps) || !cli::IntOption(args, "--quality", 1, 100, &quality) ||
      !cli::IntOption(args, "--max-clients", 1, 4096, &maxClients))
    return cli::kExitUsage;
  ListenAddress listen;
  std::string error;
  if (!ParseListenAddress(args.has("--listen") ? args.value("--listen") : "127.0.0.1:8080", &listen, &error))
    return cli::Usage(args, "--listen %s", error.c_str());
  std::string token = args.value("--token");
  if (args.has("--token") && !ValidToken(token))
    return cli::Usage(args, "--token is 16 to 128 letters, digits, '-' or '_'");
  const std::string allowOrigin = args.value("--allow-origin");
  if (args.has("--allow-origin") && allowOrigin.find("://") == std::string::npos)
    return cli::Usage(args, "--allow-origin is an origin such as https://lab.example:8443");
  // On loopback without --token the token stays empty, which later leaves it out of the printed
  // address and reports token_required as false.
  if (!listen.loopback && token.empty()) token = RandomToken();
  long driver = 0;
  int status = 0;
  // ChooseDriver supplies the exit status itself when it finds no driver to use.
  if (!cli::ChooseDriver(args, &driver, &status)) return status;

  // Declared before the player, router and server that refer to it. Locals are destroyed in
  // reverse order, so the server goes first and the recordings last; keep this order when adding
  // objects.
  Recordings recordings;
  if (!recordings.open(args.has("--recordings") ? args.value("--recordings") : ".", &error)) {
    cli::Error(args, "%s", error.c_str());
    return cli::kExitFailed;
  }
  const std::string www = FindWww();
  if (::access((www + "/index.html").c_str(), R_OK) != 0) {
    cli::Error(args, "the page's files are missing (no %s/index.html; set TESSARON_WWW)", www.c_str());
    return cli::kExitFailed;
  }

  // Signals are taken by sigwait below, so every thread started from here on blocks them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // A new thread inherits this mask. If one were started earlier, the signal could be delivered to
  // it and end the process by default action, skipping the orderly stop at the end of run.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  Camera::Options co;
  co.driver = static_cast<int>(driver);
  co.width = static_cast<int>(width);
  co.height = static_cast<int>(height);
  co.fps = static_cast<int>(fps);
  co.quality = static_cast<int>(quality);
  Camera camera(co);
  Player player(recordings);
  RouterOptions ro;
  ro.token = token;
  ro.allowOrigin = allowOrigin;
  ro.loopbackOnly = listen.loopback;
  ro.www = www;
  Router router(ro, &camera, &player, &recordings);
  HttpLimits limits;
  limits.maxClients = static_cast<unsigned>(maxClients);
  // Equal to the total, so one address may use every connection and the per-address limit never
  // bites before the overall one.
  limits.maxClientsPerAddress = static_cast<unsigned>(maxClients);
  HttpServer server([&router](const HttpRequest& r) { return router.handle(r); }, limits);
  // Router and server refer to each other: the server's handler needs the router at construction,
  // so the router gets its link back afterwards. It must be set before server.start, when requests
  // can begin to arrive.
  router.connections = [&server] { return server.connections(); };
  camera.start();
  // The camera is already running here, which is why the failure path has to stop it before
  // returning.
  if (!server.start(listen, &error)) {
    cli::Error(args, "%s", error.c_str());
    camera.stop();
    return cli::kExitFailed;
  }
  // Cuts at the last colon, so an IPv6 address keeps its brackets: "[::1]:8080" gives "[::1]".
  std::string host = listen.text.substr(0, listen.text.rfind(':'));
  // A wildcard address is no use in a browser's address bar, so the machine's name is printed in
  // its place.
  if (host == "0.0.0.0" || host == "[::]") {
    char name[256] = "localhost";
    ::gethostname(name, sizeof(name) - 1);
    host = name;
  }
  // The port is asked of the running server, not taken from the option, because port 0 lets the
  // system choose one.
  const std::string url =
      "http://" + host + ":" + std::to_string(server.port()) + "/" + (token.empty() ? "" : "?token=" + token);
  // Stays empty if no listed device has the chosen index.
  std::string deviceName;
  for (const auto& d : tessaron::ListVideoDevices())
    if (d.index == driver) deviceName = d.name;
  if (args.has("--json")) {
    JsonWriter w;
    w.beginObject().field("schema", kSchema).field("url", url).field("listen", listen.text);
    w.field("port", server.port()).field("token_required", !token.empty()).field("token", token);
    w.field("driver", static_cast<int>(driver))
        .field("name", deviceName)
        .field("recordings", recordings.folder());
    w.endObject();
    std::printf("%s\n", w.str().c_str());
  } else {
    std::printf("tessaron serve: %s (driver %ld, %s; recordings in %s)\n", url.c_str(), driver,
                deviceName.c_str(), recordings.folder().c_str());
  }
  // Output to a pipe or file is buffered in full; without the flush a script waiting for the
  // address would see nothing while the process sits in sigwait.
  std::fflush(stdout);

  int sig = 0;
  sigwait(&signals, &sig);
  camera.stop();  // closes a recording and ends the streams
  server.stop();
  return cli::kExitOk;
}

// Registers the command during static initialization, before main. It must stay below kSpec, since
// objects in one source file are initialized in the order they are defined.
cli::RegisterCommand reg(kSpec, &run);

}  // namespace
