// Making the sqlite-vec extension (the `vec0` virtual-table module) part of
// every SQLite connection the process opens.
//
// The extension is the `vec0.so` of the npm package `sqlite-vec-linux-x64`,
// pinned with its integrity hash in third_party/npm/package-lock.json and
// installed by `npm ci` there; the build copies it beside the programs. It
// is loaded from an absolute path only (never through the library search
// path or the working directory), and registered through
// sqlite3_auto_extension: connections never enable SQL's load_extension(),
// so no statement can load code.
#pragma once

#include <filesystem>

#include "errors/core_error.hpp"

namespace tarnwick::memory {

// The `vec0.so` beside the running program (in the directory of
// /proc/self/exe) when there is one, so that an installed or moved program
// keeps its extension; else the path the build setting TW_SQLITE_VEC_PATH
// names (the build's own copy, unless a package set another).
std::filesystem::path bundled_sqlite_vec_path();

// Loads the extension at `path` and registers its entry point as an automatic
// extension, once per process: later calls return at once, whatever path
// they name. Fails, registering nothing, with DatabaseError "sqlite-vec
// extension unavailable: {}" when the path is not absolute, the file cannot
// be loaded or lacks the entry point; a later call may then try again.
// Thread-safe.
Result<void> register_sqlite_vec(const std::filesystem::path& path);

}  // namespace tarnwick::memory
