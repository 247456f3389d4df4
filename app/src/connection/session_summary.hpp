// The session entries the page lists, built from stored session headers.
//
// Both connection kinds build them with these converters: the embedded one from
// its own store, the remote one from the headers its server sends over REST.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "session/records.hpp"
#include "text/date_time.hpp"

namespace tarnwick {

struct SessionSummary {
  std::string id;  // lower-case hyphenated UUID
  std::optional<std::string> title;
  std::string created_at;  // format_rfc3339
  std::string updated_at;  // format_rfc3339
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::vector<std::string> skills;
  // The four counts of the header's context usage added up; absent without usage.
  std::optional<std::uint64_t> context_tokens;

  bool operator==(const SessionSummary&) const = default;
};

// RFC 3339 with the offset "+00:00" (never "Z"), the fraction as the session
// files write it. The page compares these texts, so the form is fixed.
std::string format_rfc3339(const UtcDateTime& time);

// The header's `cwd` is not carried over.
SessionSummary meta_to_session_summary(const ConversationMeta& meta);

// One summary per header, in the same order.
std::vector<SessionSummary> session_summaries_from_metas(std::vector<ConversationMeta> metas);

}  // namespace tarnwick
