#include "connection/session_summary.hpp"

namespace tarnwick {

std::string format_rfc3339(const UtcDateTime& time) { return time.to_rfc3339(UtcSuffix::PlusZero); }

SessionSummary meta_to_session_summary(const ConversationMeta& meta) {
  SessionSummary summary{
      .id = meta.id.to_string(),
      .title = meta.title,
      .created_at = format_rfc3339(meta.created_at),
      .updated_at = format_rfc3339(meta.updated_at),
      .model = meta.model,
      .provider = meta.provider,
      .skills = meta.skills,
      .context_tokens = std::nullopt,
  };
  if (const auto& usage = meta.context_usage) {
    // Wrapping addition: four counts near 2^64 are not a real case, and a
    // wrapped sum is no worse for a display figure than a refused listing.
    summary.context_tokens =
        usage->input_tokens + usage->output_tokens + usage->cache_creation_tokens + usage->cache_read_tokens;
  }
  return summary;
}

std::vector<SessionSummary> session_summaries_from_metas(std::vector<ConversationMeta> metas) {
  std::vector<SessionSummary> summaries;
  summaries.reserve(metas.size());
  for (const ConversationMeta& meta : metas) summaries.push_back(meta_to_session_summary(meta));
  return summaries;
}

}  // namespace tarnwick
