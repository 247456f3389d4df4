// CoreError: the one error type of the agent core.
//
// A plain value: it owns its payload, copies cheaply (wrapped failures are
// shared and immutable) and may move between threads. Build one with the named
// constructors, test it with `kind()` or `is()`, show it with `display()`.
// The variant order, payloads and texts are a contract with the page and with
// ACP peers; see core_error.cpp for the table.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "errors/error_source.hpp"

namespace tarnwick {

struct AcpError;  // errors/acp_error.hpp

class CoreError {
 public:
  // Variant order is part of the contract (index 0 to 18).
  enum class Kind : std::uint8_t {
    ApiError,
    HttpError,
    ContextOverflow,
    IncompleteResponse,
    ToolExecutionError,
    ParseError,
    InvalidArgument,
    ConfigError,
    NotFound,
    SessionLocked,
    SessionBusy,
    HistoryDiverged,
    DatabaseError,
    IoError,
    JsonError,
    RequestError,
    TomlError,
    JoinError,
    Other,
  };
  static constexpr int kVariantCount = 19;

  static CoreError api_error(std::string text) { return {Kind::ApiError, std::move(text)}; }
  static CoreError http_error(std::uint16_t status, std::string body);
  static CoreError context_overflow(std::string text) { return {Kind::ContextOverflow, std::move(text)}; }
  static CoreError incomplete_response(std::string text) { return {Kind::IncompleteResponse, std::move(text)}; }
  static CoreError tool_execution_error(std::string text) { return {Kind::ToolExecutionError, std::move(text)}; }
  static CoreError parse_error(std::string text) { return {Kind::ParseError, std::move(text)}; }
  static CoreError invalid_argument(std::string text) { return {Kind::InvalidArgument, std::move(text)}; }
  static CoreError config_error(std::string text) { return {Kind::ConfigError, std::move(text)}; }
  static CoreError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
  static CoreError session_locked(std::string session_id, std::uint32_t pid, std::string host);
  static CoreError session_busy(std::string session_id) { return {Kind::SessionBusy, std::move(session_id)}; }
  static CoreError history_diverged(std::string session_id) { return {Kind::HistoryDiverged, std::move(session_id)}; }
  static CoreError database_error(std::string text) { return {Kind::DatabaseError, std::move(text)}; }
  static CoreError other(std::string text) { return {Kind::Other, std::move(text)}; }

  // The wrapping variants keep the lower-level failure as their source.
  static CoreError io_error(ErrorSourcePtr failure) { return {Kind::IoError, std::move(failure)}; }
  static CoreError io_error(IoFailure failure);
  static CoreError json_error(ErrorSourcePtr failure) { return {Kind::JsonError, std::move(failure)}; }
  static CoreError request_error(ErrorSourcePtr failure) { return {Kind::RequestError, std::move(failure)}; }
  static CoreError toml_error(ErrorSourcePtr failure) { return {Kind::TomlError, std::move(failure)}; }
  static CoreError join_error(ErrorSourcePtr failure) { return {Kind::JoinError, std::move(failure)}; }
  static CoreError join_error(JoinFailure failure);

  Kind kind() const { return kind_; }
  bool is(Kind kind) const { return kind_ == kind; }
  static std::string_view variant_name(Kind kind);

  // The user-visible text, exactly as the table gives it.
  std::string display() const;
  // Variant name and payload; for diagnostics only.
  std::string debug() const;
  // The wrapped failure of IoError, JsonError, RequestError, TomlError and
  // JoinError; nullptr for every other variant.
  const ErrorSource* source() const { return cause_.get(); }
  const ErrorSourcePtr& source_ptr() const { return cause_; }

  // Payload accessors. `text()` is the text payload of the text variants and
  // the session id of SessionLocked, SessionBusy and HistoryDiverged.
  const std::string& text() const { return text_; }
  const std::string& session_id() const { return text_; }
  std::uint16_t status() const { return static_cast<std::uint16_t>(number_); }
  const std::string& body() const { return extra_; }
  std::uint32_t pid() const { return number_; }
  const std::string& host() const { return extra_; }

  // The error as an ACP (JSON-RPC) error object; include acp_error.hpp to use.
  AcpError to_acp_error() const;

  // Finds the first failure of type T in the source chain, or nullptr.
  template <typename T>
  const T* find_source() const {
    for (const ErrorSource* s = source(); s != nullptr; s = s->source()) {
      if (auto* hit = dynamic_cast<const T*>(s)) return hit;
    }
    return nullptr;
  }

 private:
  CoreError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  CoreError(Kind kind, ErrorSourcePtr cause) : kind_(kind), cause_(std::move(cause)) {}

  Kind kind_;
  std::string text_;
  std::string extra_;
  std::uint32_t number_ = 0;
  ErrorSourcePtr cause_;
};

template <typename T>
using Result = std::expected<T, CoreError>;

// A CoreError carried through an interface that knows only ErrorSource.
class BoxedCoreError final : public ErrorSource {
 public:
  explicit BoxedCoreError(CoreError error) : error_(std::move(error)) {}
  std::string display() const override { return error_.display(); }
  std::string debug() const override { return error_.debug(); }
  const ErrorSource* source() const override { return error_.source(); }
  const CoreError& error() const { return error_; }

 private:
  CoreError error_;
};

}  // namespace tarnwick
