/*
 * Sends one session's updates through its link, each as a complete JSON value. A message chunk is
 * first built by chunk_update, then takes the same path as other updates through send, which adds
 * the session id.
 */
#include "prompt_turn/client_link.hpp"

#include <utility>

#include "prompt_turn/acp_updates.hpp"

namespace tarnwick::prompt_turn {
namespace {

// Each update as a value through the link (the link must outlive it).
class LinkSessionUpdates final : public SessionUpdates {
 public:
  LinkSessionUpdates(ClientLink& link, std::string session_id) : link_(link), session_id_(std::move(session_id)) {}

  Result<void> send(nlohmann::ordered_json update) override {
    return link_.send_session_update(session_id_, std::move(update));
  }
  Result<void> send_message_chunk(std::string_view text, bool thinking) override {
    return send(chunk_update(text, thinking));
  }

 private:
  ClientLink& link_;
  // An own copy, so the caller's string need not outlive this object.
  std::string session_id_;
};

}  // namespace

std::unique_ptr<SessionUpdates> ClientLink::session_updates(const std::string& session_id) {
  return std::make_unique<LinkSessionUpdates>(*this, session_id);
}

}  // namespace tarnwick::prompt_turn
