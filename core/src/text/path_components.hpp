// Paths as texts, read component by component.
//
// "/" separates components. Repeated separators and a separator at the end add
// nothing; a "." is dropped except as the first component of a relative path;
// ".." is always kept. So "a/", "a/." and "a//." all read as the one component
// "a", while "./a" keeps its leading ".". std::filesystem differs here: it
// gives "a/" an empty file name and "a/." a file name of ".".
//
// Pure text functions: nothing touches the file system, links are not
// followed and ".." is not resolved. Results are views into the argument.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tarnwick::text {

enum class PathComponentKind : std::uint8_t { RootDir, CurDir, ParentDir, Normal };

struct PathComponent {
  PathComponentKind kind;
  std::string_view text;  // "/", ".", ".." or the name

  bool operator==(const PathComponent&) const = default;
};

std::vector<PathComponent> path_components(std::string_view path);

bool is_absolute(std::string_view path);

// The last component when it is a name; none for "", "/", "." and a path
// ending in "..".
std::optional<std::string_view> file_name(std::string_view path);

// The file name up to its last "." and the text after that ".". A name whose
// only "." is its first character (".bashrc") has no extension and is all
// stem; "a." has the empty extension.
std::optional<std::string_view> file_stem(std::string_view path);
std::optional<std::string_view> extension(std::string_view path);

// The path without its last component: "" for a single relative component,
// none for "" and "/". "/a/b/" gives "/a", "a/.." gives "a".
std::optional<std::string_view> parent(std::string_view path);

}  // namespace tarnwick::text
