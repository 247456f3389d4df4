// Whether a path lies inside a directory, by their real locations: the one
// test behind the file tools' work-directory confinement and the ACP
// session's working directory.
//
// Blocking (realpath and stat read the file system): callers inside the
// runtime put it on the blocking pool unless their own contract says
// otherwise.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::platform {

// The canonical form of `path` (realpath: absolute, no "." or "..", no
// links); none, with errno set, when it does not resolve. A text holding
// NUL never reaches the system (it would name a shorter path).
std::optional<std::string> real_path(const std::string& path);

// `path` lies inside `dir` or is `dir`, both canonical, compared by whole
// components ("/work2" is not inside "/work").
bool lies_within(std::string_view path, std::string_view dir);

// The canonical `requested` when it names a directory inside the canonical
// `root`; none when either does not resolve or it lies elsewhere.
std::optional<std::string> directory_within(const std::string& requested, const std::string& root);

}  // namespace tarnwick::platform
