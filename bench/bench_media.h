// The files benchmarks read: where they are made, and clips of ffmpeg's testsrc2 pattern made once a
// process by the ffmpeg command and removed when the process ends.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace tessaron::bench {

// $TESSARON_BENCH_DIR, else the temporary folder.
inline std::string MediaFolder() {
  const char* d = std::getenv("TESSARON_BENCH_DIR");
  return d ? d : std::filesystem::temp_directory_path().string();
}

// /dev/shm where it can be written (files read from memory, whatever the disk), else MediaFolder().
inline std::string MemoryFolder() { return access("/dev/shm", W_OK) == 0 ? "/dev/shm" : MediaFolder(); }

// testsrc2 at w x h and fps, `frames` frames, encoded with `encode`'s arguments ("-c:v mjpeg -q:v 3")
// into FOLDER/tess_bench_TAG_PID.avi (MediaFolder() when folder is empty). Made at the first call for
// a tag, removed at the process's end; "" when the ffmpeg command fails.
inline const std::string& TestClip(const std::string& tag, int w, int h, int fps, int frames,
                                   const std::string& encode, const std::string& folder = {}) {
  struct Clips {
    std::map<std::string, std::string> path;
    ~Clips() {
      for (const auto& [tag, p] : path)
        if (!p.empty()) std::filesystem::remove(p);
    }
  };
  static Clips clips;
  auto it = clips.path.find(tag);
  if (it != clips.path.end()) return it->second;
  const std::string path = (folder.empty() ? MediaFolder() : folder) + "/tess_bench_" + tag + "_" +
                           std::to_string(getpid()) + ".avi";
  const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
                          std::to_string(h) + ":rate=" + std::to_string(fps) + " -frames:v " +
                          std::to_string(frames) + " " + encode + " '" + path + "'";
  std::string& made = clips.path[tag];
  made = std::system(cmd.c_str()) == 0 ? path : std::string();
  return made;
}

}  // namespace tessaron::bench
