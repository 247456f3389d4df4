// An in-memory ClientLink: records every session update, answers permission
// requests with a fixed decision and offers no client file access, so the
// file tools use the local disk.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "prompt_turn/client_link.hpp"

namespace tarnwick::prompt_turn::test {

class FakeClientLink final : public ClientLink {
 public:
  struct Sent {
    std::string session_id;
    nlohmann::ordered_json update;
  };

  Result<void> send_session_update(const std::string& session_id, nlohmann::ordered_json update) override {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(CoreError::other("connection closed"));
    sent_.push_back({session_id, std::move(update)});
    return {};
  }

  std::shared_ptr<permission::PermissionPrompter> make_prompter(const std::string&) override {
    return std::make_shared<FixedPrompter>(this);
  }

  std::shared_ptr<tools::ClientFs> make_client_fs(const std::string&) override {
    return std::make_shared<NoClientFs>();
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  void set_decision(permission::PermissionDecision decision) {
    std::lock_guard lock(mutex_);
    decision_ = decision;
  }
  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<permission::PermissionRequest> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  class FixedPrompter final : public permission::PermissionPrompter {
   public:
    explicit FixedPrompter(FakeClientLink* link) : link_(link) {}
    boost::asio::awaitable<permission::PermissionDecision> request_permission(
        permission::PermissionRequest request) override {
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
