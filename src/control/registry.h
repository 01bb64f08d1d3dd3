// The per-user registry file: "key=value" lines, keys sorted. Reads check that the file and its folder
// belong to the user and that nobody else may write them; writes replace the file atomically under a
// lock, so a crash never leaves half a registry.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace tessaron {

using RegistryEntries = std::map<std::string, std::string>;

// Entries of the registry; false (and nothing) when the file is missing, unreadable or not trusted.
bool ReadRegistry(RegistryEntries& out);
// Changes the registry under its lock: the function edits the entries, which are then written back.
// False when the folder or the file cannot be made or written.
bool UpdateRegistry(const std::function<void(RegistryEntries&)>& edit);

}  // namespace tessaron
