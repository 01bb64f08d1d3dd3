// The per-user registry file: "key=value" lines, keys sorted. Reads check that the file and every
// folder above it pass the trust test (TrustedPath); writes refuse an untrusted registry or folder and
// replace the file atomically under a lock, through a new private temporary file, so a crash never
// leaves half a registry.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace tessaron {

using RegistryEntries = std::map<std::string, std::string>;

// The trust test for what we read code or library paths from: the path (symbolic links resolved) and
// every folder above it are owned by the user or by root, and nobody else may write them (a folder
// that others may write counts only with its sticky bit set, as /tmp, since then nobody else can
// replace what is ours in it). False with the reason in *why ("/x/lib.so is owned by user 1001").
bool TrustedPath(const std::string& path, std::string* why);

// Entries of the registry; false (and nothing) when the file is missing, unreadable or not trusted.
bool ReadRegistry(RegistryEntries& out);
// Changes the registry under its lock: the function edits the entries, which are then written back.
// False when the folder or the file cannot be made or written, or when the folder or an existing
// registry fails the trust test (nothing is merged from an untrusted file, nothing is written).
bool UpdateRegistry(const std::function<void(RegistryEntries&)>& edit);

}  // namespace tessaron
