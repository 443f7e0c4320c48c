#pragma once

// spyglass.json in the data directory: the repository path last attached.

#include <string>

#include "internal/appdata/paths.h"

namespace kv::spyglass::api {

// "spyglass.json" in the data directory's root.
std::string statePath(const appdata::Paths& paths);

// The "repository" value of the state file, or empty text on any failure.
std::string loadRepository(const appdata::Paths& paths);

// Writes {"repository": path} as compact JSON without a final newline, atomically
// with permission 0600; every failure is ignored.
void saveRepository(const appdata::Paths& paths, const std::string& path);

}  // namespace kv::spyglass::api
