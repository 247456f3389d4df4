// An in-memory ClientLink: records every event a turn hands its session's
// updates (a streamed delta as the TextDelta or ThinkingDelta it stands for),
// answers permission requests with a fixed decision and offers no client
// file access, so the file tools use the local disk.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "prompt_turn/client_link.hpp"

namespace tarnwick::prompt_turn::test {

// Stands in for the client in turn tests. Recorder and FixedPrompter keep a plain pointer to the
// link that made them, so the link must outlive both. Everything they record, and the decision
// they answer with, sits in the link behind its one mutex, so events of different sessions share
// one list in arrival order.
class FakeClientLink final : public ClientLink {
 public:
  struct Sent {
    std::string session_id;
    agent::AgentEvent event;
  };

  std::unique_ptr<SessionUpdates> session_updates(const std::string& session_id) override {
    return std::make_unique<Recorder>(this, session_id);
  }

  std::shared_ptr<permission::PermissionPrompter> make_prompter(const std::string&) override {
    return std::make_shared<FixedPrompter>(this);
  }

  std::shared_ptr<tools::ClientFs> make_client_fs(const std::string&) override {
    return std::make_shared<NoClientFs>();
  }

  // Events recorded before the close stay readable. Permission requests are still answered
  // afterwards, because the prompter does not look at this flag.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  void set_decision(permission::PermissionDecision decision) {
    std::lock_guard lock(mutex_);
    decision_ = decision;
  }
  // Returns a copy taken under the lock, so a test can inspect it while a turn goes on recording.
  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<permission::PermissionRequest> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  class Recorder final : public SessionUpdates {
   public:
    Recorder(FakeClientLink* link, std::string session_id) : link_(link), session_id_(std::move(session_id)) {}
    Result<void> send_event(const agent::AgentEvent& event) override { return link_->record(session_id_, event); }
    Result<void> send_message_chunk(std::string_view text, bool thinking) override {
      // Both arms are wrapped in AgentEvent because the two delta types differ and the conditional
      // needs one common type.
      return link_->record(session_id_, thinking ? agent::AgentEvent(agent::AgentEvent::ThinkingDelta{std::string(text)})
                                                 : agent::AgentEvent(agent::AgentEvent::TextDelta{std::string(text)}));
    }

   private:
    FakeClientLink* link_;
    std::string session_id_;
  };

  Result<void> record(const std::string& session_id, agent::AgentEvent event) {
    std::lock_guard lock(mutex_);
    // The flag is checked under the same lock as the append, so nothing is recorded once close()
    // has returned.
    if (closed_) return std::unexpected(CoreError::other("connection closed"));
    sent_.push_back({session_id, std::move(event)});
    return {};
  }

  class FixedPrompter final : public permission::PermissionPrompter {
   public:
    explicit FixedPrompter(FakeClientLink* link) : link_(link) {}
    boost::asio::awaitable<permission::PermissionDecision> request_permission(
        permission::PermissionRequest request) override {
      // The body runs only when the awaitable is awaited. It has no co_await while the lock is
      // held, so the mutex is never kept across a suspension.
      std::lock_guard lock(link_->mutex_);
      link_->asked_.push_back(std::move(request));
      co_return link_->decision_;
    }

   private:
    FakeClientLink* link_;
  };

  class NoClientFs final : public tools::ClientFs {
   public:
    boost::asio::awaitable<Result<std::optional<std::string>>> read_text_file(std::string, std::optional<std::uint32_t>,
                                                                              std::optional<std::uint32_t>) override {
      // An empty optional is a successful result that carries no text, not an error.
      co_return std::optional<std::string>{};
    }
    boost::asio::awaitable<Result<tools::ClientWrite>> write_text_file(std::string, std::string) override {
      co_return tools::ClientWrite::unavailable;
    }
  };

  mutable std::mutex mutex_;
  bool closed_ = false;
  permission::PermissionDecision decision_ = permission::PermissionDecision::allow_once;
  std::vector<Sent> sent_;
  std::vector<permission::PermissionRequest> asked_;
};

}  // namespace tarnwick::prompt_turn::test
