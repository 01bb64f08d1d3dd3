// tessaron serve beside ustreamer, whole processes on the same camera one after the other: frames a
// second delivered to 1, 10 and 50 clients of the MJPEG stream, the server's CPU (user + system, from
// /proc/PID/stat) per client, and the latency from the frame's capture (its X-Timestamp, seconds of
// CLOCK_MONOTONIC or of the wall clock, whichever the server stamps) to its last byte read here. Not a Google
// Benchmark program: the peer is another process, so each figure is a whole-process figure over a run of
// --seconds.
//
//   bench_serve_stream --tessaron PATH [--ustreamer PATH] [--device /dev/video0] [--size 1280x720]
//                      [--fps 30] [--seconds 5] [--clients 1,10,50] [--format YUYV]
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// CLOCK_MONOTONIC has an arbitrary start and does not jump when the wall clock is set, so the
// deadlines and run lengths below are built on it.
double Monotonic() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// utime + stime of a process in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the command name in parentheses, which may itself hold spaces or
  // parentheses. Only the last ')' surely ends it, and splitting on blanks is reliable from there
  // on. A process whose file cannot be read gives 0.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  // The text after ") " starts at field 3, so i is the field's number as proc(5) counts them: 14
  // is utime, 15 is stime.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  // Both fields are in clock ticks: with 100 ticks a second, 250 + 50 ticks give 3.0 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Opens a blocking TCP connection to a port of this machine. The caller owns and closes the
// descriptor; -1 means nobody accepted.
int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One viewer of the stream. buf holds the bytes received but not yet taken by Parse, so a part may
// arrive over many reads.
struct Client {
  int fd = -1;
  std::string buf;
  bool headersDone = false;
  long frames = 0;
  std::vector<double> latencies, realLatencies;  // against CLOCK_MONOTONIC and CLOCK_REALTIME
};

double Realtime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Takes whole parts out of the buffer: "--boundary\r\nheaders\r\n\r\nJPEG\r\n".
void Parse(Client& c, double now, bool measuring) {
  // The HTTP response's own header comes once, before the first part, and is dropped when its
  // blank line has arrived.
  if (!c.headersDone) {
    const size_t end = c.buf.find("\r\n\r\n");
    if (end == std::string::npos) return;
    c.buf.erase(0, end + 4);
    c.headersDone = true;
  }
  for (;;) {
    // The line break that ends the previous JPEG is still at the front of the buffer; searching
    // for the dashes steps over it.
    const size_t start = c.buf.find("--");
    if (start == std::string::npos) return;
    const size_t end = c.buf.find("\r\n\r\n", start);
    if (end == std::string::npos) return;
    std::string head = c.buf.substr(start, end - start);
    // Header names may come in any case, and the two servers need not agree, so the search is done
    // in lower case.
    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const size_t len = head.find("content-length:");
    if (len == std::string::npos) return;
    // 15 is the length of "content-length:"; strtoul skips the blank after it.
    const size_t size = std::strtoul(head.c_str() + len + 15, nullptr, 10);
    // An incomplete part stays in the buffer until a later read completes it. With end at 60 and a
    // size of 50000, 50064 bytes are needed.
    if (c.buf.size() < end + 4 + size) return;
    const size_t ts = head.find("x-timestamp:");
    // Parts that arrive during the warm-up are still removed from the buffer, but neither counted
    // nor timed.
    if (measuring) {
      ++c.frames;
      if (ts != std::string::npos) {
        // The stamp's clock is unknown here, so the age is stored against both clocks and Measure
        // picks one list at the end.
        const double stamp = std::strtod(head.c_str() + ts + 12, nullptr);
        c.latencies.push_back(now - stamp);
        c.realLatencies.push_back(Realtime() - stamp);
      }
    }
    c.buf.erase(0, end + 4 + size);
  }
}

struct Result {
  double fpsPerClient = 0, cpuPercent = 0, latencyMedianMs = 0, latencyP95Ms = 0;
  bool latencyKnown = false;
};

// Opens all clients, lets them stream for a second, then counts frames and the server's CPU over
// the same interval. The server must already be streaming.
Result Measure(pid_t server, int port, const std::string& path, int clients, double seconds) {
  std::vector<Client> list(static_cast<size_t>(clients));
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  for (size_t i = 0; i < list.size(); ++i) {
    list[i].fd = Connect(port);
    const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    // A client that fails here stays in the list with no frames, so it lowers the average per
    // client.
    if (list[i].fd < 0 || write(list[i].fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
      std::fprintf(stderr, "cannot connect client %zu\n", i);
      continue;
    }
    epoll_event e{};
    e.events = EPOLLIN;
    // The event carries the index in list, which leads straight to the client's buffer; list must
    // not change size while events are pending.
    e.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, list[i].fd, &e);
  }
  char buffer[1 << 16];
  // One thread serves all clients. The 50 ms wait lets the deadline be checked even when no data
  // comes, and the single read of at most 64 KiB per event keeps one client from holding up the
  // others; epoll is level-triggered, so the rest is reported again.
  auto run = [&](double until, bool measuring) {
    epoll_event events[64];
    while (Monotonic() < until) {
      const int n = epoll_wait(ep, events, 64, 50);
      const double now = Monotonic();
      for (int k = 0; k < n; ++k) {
        Client& c = list[events[k].data.u64];
        const ssize_t got = read(c.fd, buffer, sizeof(buffer));
        if (got <= 0) {
          // A closed connection would be reported as readable on each wait, so it leaves the epoll
          // set; its descriptor is closed after the run.
          epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
          continue;
        }
        c.buf.append(buffer, static_cast<size_t>(got));
        Parse(c, now, measuring);
      }
    }
  };
  run(Monotonic() + 1.0, false);  // every client is streaming before the count starts
  const double cpu0 = CpuSeconds(server), t0 = Monotonic();
  run(t0 + seconds, true);
  // The last wait can run past the deadline, so the rates divide by the time that really passed
  // instead of by seconds.
  const double cpu1 = CpuSeconds(server), t1 = Monotonic();
  Result r;
  long frames = 0;
  std::vector<double> lat, real;
  for (Client& c : list) {
    frames += c.frames;
    lat.insert(lat.end(), c.latencies.begin(), c.latencies.end());
    real.insert(real.end(), c.realLatencies.begin(), c.realLatencies.end());
    if (c.fd >= 0) close(c.fd);
  }
  close(ep);
  // 1500 frames over 10 clients in 5 s give 30 frames a second each.
  r.fpsPerClient = static_cast<double>(frames) / clients / (t1 - t0);
  // Percent of one core: 1.5 CPU seconds in 5 s give 30, and a server with several busy threads
  // can pass 100.
  r.cpuPercent = 100.0 * (cpu1 - cpu0) / (t1 - t0);
  std::sort(lat.begin(), lat.end());
  // Both lists are sorted because either may be used below, and the percentiles are read by index.
  std::sort(real.begin(), real.end());
  // The stamp's clock is the one that gives a plausible latency (monotonic or wall clock).
  if (!lat.empty() && !(lat[lat.size() / 2] > -1 && lat[lat.size() / 2] < 10)) lat.swap(real);
  // Tested again after the possible swap: when neither clock gives a median between -1 s and 10 s,
  // or no part had a stamp, the latency stays unknown.
  if (!lat.empty() && lat[lat.size() / 2] > -1 && lat[lat.size() / 2] < 10) {
    r.latencyKnown = true;
    r.latencyMedianMs = 1000 * lat[lat.size() / 2];
    // With 200 samples this is index 190; the index stays below the size even for a single sample.
    r.latencyP95Ms = 1000 * lat[lat.size() * 95 / 100];
  }
  return r;
}

// A VM's init brings no interface up: loopback is needed for the servers and their clients.
void LoopbackUp() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq r{};
  std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are read first so that setting IFF_UP keeps the others. An interface already
  // up is left alone, so no privilege is needed then.
  if (ioctl(fd, SIOCGIFFLAGS, &r) == 0 && !(r.ifr_flags & IFF_UP)) {
    r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP);
    if (ioctl(fd, SIOCSIFFLAGS, &r) != 0) std::perror("cannot bring lo up");
  }
  close(fd);
}

pid_t Spawn(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execv needs a null pointer at the end of the list. It does not search PATH, so the first
    // argument has to be a path to the program.
    args.push_back(nullptr);
    execv(args[0], args.data());
    std::perror(args[0]);
    // Reached only when execv failed. _exit leaves without flushing the stdio buffers copied from
    // the parent, which would print their contents twice.
    _exit(127);
  }
  return pid;
}

// Tries again every 200 ms until a real picture arrives, as a server may listen before its camera
// delivers.
bool WaitForStream(int port, const std::string& path, double timeout) {
  const double end = Monotonic() + timeout;
  std::string last;
  while (Monotonic() < end) {
    const int fd = Connect(port);
    if (fd >= 0) {
      const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
      char buf[4096];
      if (write(fd, req.data(), req.size()) > 0) {
        std::string got;
        timeval tv{1, 0};
        // Without a receive timeout, a server that accepts but sends nothing would block the read
        // past the deadline.
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        for (ssize_t n; got.size() < 8192 && (n = read(fd, buf, sizeof(buf))) > 0;)
          got.append(buf, static_cast<size_t>(n));
        close(fd);
        // The bytes FF D8 open a JPEG; requiring them right after a blank line rejects an answer
        // that has only headers or an error page.
        if (got.find("image/jpeg") != std::string::npos && got.find("\r\n\r\n\xff\xd8") != std::string::npos)
          return true;
        last = got.substr(0, 400);
      } else {
        close(fd);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::fprintf(stderr, "the last answer of port %d: %s\n", port, last.c_str());
  return false;
}

// Gives the process about 5 s (100 polls of 50 ms) to end by itself, then kills it. Either way it
// is reaped before returning.
void Stop(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string tessaron, ustreamer = "/usr/bin/ustreamer", device = "/dev/video0", size = "1280x720",
                        format = "YUYV", clientList = "1,10,50";
  double seconds = 5;
  int fps = 30;
  // Options are read in pairs; unknown names are skipped, and so is a last option without a value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--tessaron")
      tessaron = v;
    else if (k == "--ustreamer")
      ustreamer = v;
    else if (k == "--device")
      device = v;
    else if (k == "--size")
      size = v;
    else if (k == "--format")
      format = v;
    else if (k == "--fps")
      fps = std::atoi(v.c_str());
    else if (k == "--seconds")
      seconds = std::atof(v.c_str());
    else if (k == "--clients")
      clientList = v;
  }
  if (tessaron.empty()) {
    std::fprintf(stderr,
                 "usage: %s --tessaron PATH [--ustreamer PATH] [--device D] [--size WxH] [--seconds S]\n",
                 argv[0]);
    return 2;
  }
  std::vector<int> counts;
  {
    std::istringstream in(clientList);
    std::string item;
    while (std::getline(in, item, ',')) counts.push_back(std::atoi(item.c_str()));
  }
  LoopbackUp();
  struct Peer {
    std::string name, path;
    std::vector<std::string> argv;
  };
  const int port = 18080;
  // The order matters: the ratios at the end take index 0 as tessaron and index 1 as ustreamer,
  // and each listens on port plus its index.
  std::vector<Peer> peers = {
      {"tessaron",
       "/stream.mjpg",
       {tessaron, "serve", "--device", device, "--size", size, "--fps", std::to_string(fps), "--listen",
        "127.0.0.1:" + std::to_string(port), "--recordings", "/tmp", "--max-clients", "200"}},
      {"ustreamer",
       "/stream",
       {ustreamer, "--device", device, "--resolution", size, "--format", format, "--desired-fps",
        std::to_string(fps), "--host", "127.0.0.1", "--port", std::to_string(port + 1), "--encoder", "CPU",
        "--quality", "80"}},
  };
  std::vector<std::vector<Result>> results(peers.size());
  for (size_t p = 0; p < peers.size(); ++p) {
    const int peerPort = port + static_cast<int>(p);
    const pid_t pid = Spawn(peers[p].argv);
    if (!WaitForStream(peerPort, peers[p].path, 20)) {
      std::fprintf(stderr, "%s did not stream\n", peers[p].name.c_str());
      Stop(pid);
      return 1;
    }
    for (int n : counts) results[p].push_back(Measure(pid, peerPort, peers[p].path, n, seconds));
    // The server must be gone before the next one starts, since both open the same camera.
    Stop(pid);
  }
  std::printf("\n%s %s at %d fps asked, %.0f s a run; CPU is %% of one core for the whole server\n",
              device.c_str(), size.c_str(), fps, seconds);
  std::printf("%-10s %7s %10s %8s %12s %12s %12s\n", "server", "clients", "fps/client", "cpu %",
              "cpu %/client", "latency p50", "latency p95");
  for (size_t p = 0; p < peers.size(); ++p)
    for (size_t i = 0; i < counts.size(); ++i) {
      const Result& r = results[p][i];
      char lat50[32] = "n/a", lat95[32] = "n/a";
      if (r.latencyKnown) {
        std::snprintf(lat50, sizeof(lat50), "%.1f ms", r.latencyMedianMs);
        std::snprintf(lat95, sizeof(lat95), "%.1f ms", r.latencyP95Ms);
      }
      std::printf("%-10s %7d %10.2f %8.1f %12.2f %12s %12s\n", peers[p].name.c_str(), counts[i],
                  r.fpsPerClient, r.cpuPercent, r.cpuPercent / counts[i], lat50, lat95);
    }
  std::printf(
      "\nratios (ustreamer / tessaron: above 1 we are better for CPU and latency; fps: tessaron / "
      "ustreamer)\n");
  for (size_t i = 0; i < counts.size(); ++i) {
    const Result& t = results[0][i];
    const Result& u = results[1][i];
    // A ratio prints as 0 when its divisor is 0. CPU of 40 % for ustreamer and 20 % for tessaron
    // gives 2.00.
    std::printf("%3d clients: fps %.2f, cpu %.2f", counts[i],
                u.fpsPerClient > 0 ? t.fpsPerClient / u.fpsPerClient : 0,
                t.cpuPercent > 0 ? u.cpuPercent / t.cpuPercent : 0);
    if (t.latencyKnown && u.latencyKnown)
      std::printf(", latency p50 %.2f", u.latencyMedianMs / t.latencyMedianMs);
    std::printf("\n");
  }
  std::printf("STREAM-BENCH DONE\n");
  return 0;
}
