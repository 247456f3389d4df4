/*
 * Splits a "/"-separated path into components and derives file name, stem, extension and parent
 * from that split. It works on the text alone: the disk is not consulted and ".." is kept, not
 * resolved. The pieces returned are views into the caller's text, which must outlive them.
 */
#include "text/path_components.hpp"

#include <algorithm>

namespace tarnwick::text {
namespace {

// The file name split at its last "." that is not its first character.
struct NameParts {
  std::string_view stem;
  std::optional<std::string_view> extension;
};

std::optional<NameParts> split_file_name(std::string_view path) {
  const auto name = file_name(path);
  if (!name) return std::nullopt;
  const std::size_t dot = name->rfind('.');
  // ".profile" is all stem with no extension, "a.tar.gz" splits into "a.tar" and "gz", and "name."
  // has an empty extension rather than none.
  if (dot == std::string_view::npos || dot == 0) return NameParts{*name, std::nullopt};
  return NameParts{name->substr(0, dot), name->substr(dot + 1)};
}

}  // namespace

std::vector<PathComponent> path_components(std::string_view path) {
  std::vector<PathComponent> components;
  std::size_t pos = 0;
  if (is_absolute(path)) {
    components.push_back({PathComponentKind::RootDir, path.substr(0, 1)});
  }
  while (pos < path.size()) {
    // Without another "/" `find` gives npos and the part runs to the end. Leading, repeated and
    // trailing separators give empty parts, which are skipped: "a//b/" yields "a" and "b".
    const std::size_t end = std::min(path.find('/', pos), path.size());
    const std::string_view part = path.substr(pos, end - pos);
    if (part == "..") {
      components.push_back({PathComponentKind::ParentDir, part});
    } else if (part == ".") {
      // Only a relative path's first component keeps its ".".
      if (pos == 0) components.push_back({PathComponentKind::CurDir, part});
    } else if (!part.empty()) {
      components.push_back({PathComponentKind::Normal, part});
    }
    pos = end + 1;
  }
  return components;
}

bool is_absolute(std::string_view path) { return path.starts_with('/'); }

std::optional<std::string_view> file_name(std::string_view path) {
  const auto components = path_components(path);
  // "/", "." and "a/.." have no file name, while "a/b/" and "a/b/." both give "b".
  if (components.empty() || components.back().kind != PathComponentKind::Normal)
    return std::nullopt;
  return components.back().text;
}

std::optional<std::string_view> file_stem(std::string_view path) {
  const auto parts = split_file_name(path);
  if (!parts) return std::nullopt;
  return parts->stem;
}

std::optional<std::string_view> extension(std::string_view path) {
  const auto parts = split_file_name(path);
  if (!parts) return std::nullopt;
  return parts->extension;
}

std::optional<std::string_view> parent(std::string_view path) {
  const auto components = path_components(path);
  if (components.empty() || components.back().kind == PathComponentKind::RootDir)
    return std::nullopt;
  // A single relative component has an empty parent, which differs from the none given for "/" or
  // an empty path.
  if (components.size() == 1) return path.substr(0, 0);
  // Up to the end of the component before the last, which keeps any "." or
  // repeated separators inside it as they were written.
  const std::string_view previous = components[components.size() - 2].text;
  // Component texts are views into `path`, so the pointer difference is an offset in it.
  // "a/./b//c" gives "a/./b", and "/a" gives "/".
  return path.substr(0, static_cast<std::size_t>(previous.data() - path.data()) + previous.size());
}

}  // namespace tarnwick::text
