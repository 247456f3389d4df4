/*
 * Lists, previews and deletes entries of the agent's workspace for the page. The file work,
 * including resolving the page's path against the workspace directory, is delegated to the
 * workspace functions; the code here decodes arguments, chooses how a file is previewed and shapes
 * the JSON. The directory is taken from the application state on each call.
 */
#include "commands/artifact_commands.hpp"

#include <array>
#include <utility>

#include "commands/answer_text.hpp"
#include "commands/args.hpp"
#include "commands/result.hpp"
#include "commands/workspace_files.hpp"
#include "state/app_state.hpp"
#include "text/base64.hpp"
#include "text/path_components.hpp"
#include "text/utf8.hpp"

namespace tarnwick::commands {
namespace {

// Extensions without the dot and in lower case, as `equals_ascii_lower` folds only the file's
// side; an upper-case row would never match.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kMimeTypes{{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"bmp", "image/bmp"},
    {"ico", "image/x-icon"},
    {"pdf", "application/pdf"},
}};

// `lower` must already be in lower case. Only A to Z are folded, independent of locale, so "PNG"
// matches "png".
bool equals_ascii_lower(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() && std::ranges::equal(text, lower, [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

}  // namespace

std::optional<std::string_view> artifact_mime_type(std::string_view file_name) {
  const auto extension = text::extension(file_name);
  if (!extension) return std::nullopt;
  for (const auto& [known, mime] : kMimeTypes) {
    if (equals_ascii_lower(*extension, known)) return mime;
  }
  return std::nullopt;
}

Answer list_artifacts(Context context, const Json&) {
  auto entries = list_workspace(context.state.workspace_dir());
  if (!entries) return fail(entries.error());
  Json list = Json::array();
  // The size is known, so one allocation of the underlying array is enough.
  list.get_ref<Json::array_t&>().reserve(entries->size());
  for (ArtifactEntry& entry : *entries) {
    list.push_back(Json{
        {"path", std::move(entry.path)},
        {"name", std::move(entry.name)},
        {"is_dir", entry.is_dir},
        {"size", entry.size},
        {"modified_ms", or_null(entry.modified_ms)},
    });
  }
  return list;
}

// Of `text` and `base64` at most one is filled; both stay null for "binary" and "too_large", so
// the page must go by `kind`.
Answer read_artifact(Context context, const Json& arguments) {
  auto path = Args("read_artifact", arguments).required<std::string>("path");
  if (!path) return std::unexpected(path.error());
  auto file = read_workspace_file(context.state.workspace_dir(), *path);
  if (!file) return fail(file.error());

  const auto mime = artifact_mime_type(file->name);
  Json text = nullptr;
  Json base64 = nullptr;
  std::string_view kind = "too_large";
  // Without bytes the file was not read, and `kind` keeps its initial "too_large"; the size and
  // media type are still answered.
  if (file->bytes) {
    // Images are tested before UTF-8 because an SVG is usually valid text as well: "logo.svg" is
    // answered as "image" with base64. A PDF has a media type but is no image, so its bytes decide
    // between "text" and "binary".
    if (mime && mime->starts_with("image/")) {
      kind = "image";
      base64 = text::base64_encode(*file->bytes);
    } else if (text::is_valid_utf8(*file->bytes)) {
      kind = "text";
      // JSON strings must be UTF-8, which the test above has just established. The bytes are moved
      // out, so the size below comes from `file->size`.
      text = std::move(*file->bytes);
    } else {
      kind = "binary";
    }
  }
  return Json{
      {"kind", kind},
      {"text", std::move(text)},
      {"base64", std::move(base64)},
      {"mime_type", mime ? Json(*mime) : Json(nullptr)},
      {"size", file->size},
  };
}

Answer delete_artifact(Context context, const Json& arguments) {
  auto path = Args("delete_artifact", arguments).required<std::string>("path");
  if (!path) return std::unexpected(path.error());
  if (auto removed = remove_workspace_entry(context.state.workspace_dir(), *path); !removed)
    return fail(removed.error());
  return Json(nullptr);
}

}  // namespace tarnwick::commands
