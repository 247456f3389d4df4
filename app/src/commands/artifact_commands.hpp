// The artifact commands: the page's browser over the agent's workspace
// directory (workspace_files.hpp holds the file work). All are synchronous.
#pragma once

#include <optional>
#include <string_view>

#include "commands/command_table.hpp"

namespace tarnwick::commands {

// Every entry beneath the workspace as ArtifactEntry records, sorted by path.
Answer list_artifacts(Context context, const Json& args);
// ArtifactPreview of the file `path` names: "image" (base64), "text",
// "binary" or "too_large" (over 10 MiB, not read).
Answer read_artifact(Context context, const Json& args);
// Removes the entry `path` names, a directory with its contents; a link
// itself, never its target.
Answer delete_artifact(Context context, const Json& args);

// The media type of a file name's extension (compared in ASCII lower case),
// or none when the table has none.
std::optional<std::string_view> artifact_mime_type(std::string_view file_name);

}  // namespace tarnwick::commands
