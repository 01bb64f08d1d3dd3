// The recordings folder: the only files the web host reads, writes or deletes by a client's word. A
// name is one file name of the folder ("run-3.avi"): letters, digits, '.', '_' and '-', not beginning
// with '.', ending in ".avi", at most 128 bytes; nothing else reaches the file system. A file is opened
// beneath the folder's own descriptor without following links, and only a regular file is served.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessaron::serve {

struct RecordingEntry {
  std::string name;
  uint64_t bytes = 0;
  double modified = 0;  // seconds since the epoch
};

class Recordings {
 public:
  ~Recordings();
  // Opens (and creates, when missing) the folder. False with *error.
  bool open(const std::string& folder, std::string* error);
  const std::string& folder() const { return folder_; }

  static bool ValidName(const std::string& name);
  // A fresh name for a new recording: "rec-20270103-201530.avi" (a number added when taken).
  std::string newName() const;
  std::vector<RecordingEntry> list() const;
  // A descriptor of the regular file `name` (O_RDONLY, not through a link), its size in *size; -1 with
  // errno ENOENT for a bad name, a missing file or one that is not a regular file.
  int openFile(const std::string& name, uint64_t* size) const;
  bool exists(const std::string& name) const;
  // Deletes the regular file `name`; false with *error.
  bool remove(const std::string& name, std::string* error) const;
  // The path by which the library's reader or writer opens `name` (after ValidName).
  std::string path(const std::string& name) const { return folder_ + "/" + name; }

 private:
  std::string folder_;
  int dir_ = -1;
};

}  // namespace tessaron::serve
