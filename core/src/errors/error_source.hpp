// Lower-level failures that a CoreError wraps, and the chain they form.
//
// Each library below the agent core (the JSON reader, the TOML reader, the
// HTTP client, the runtime) reports its own failure type derived from
// ErrorSource. A CoreError keeps such a failure as an immutable shared object,
// so the error stays a cheap, copyable value that may cross threads, and a
// caller can walk `source()` to find the failure it cares about (the retry
// wrapper looks for a transport failure of the HTTP client this way).
#pragma once

#include <memory>
#include <string>
#include <system_error>

namespace tarnwick {

class ErrorSource {
 public:
  virtual ~ErrorSource() = default;
  // The text a user sees; never ends with a full stop or a newline.
  virtual std::string display() const = 0;
  // For diagnostics only; nothing user-visible depends on it.
  virtual std::string debug() const { return display(); }
  // The failure this one wraps, or nullptr.
  virtual const ErrorSource* source() const { return nullptr; }
};

using ErrorSourcePtr = std::shared_ptr<const ErrorSource>;

// An operating-system failure of a file or process operation.
class IoFailure final : public ErrorSource {
 public:
  // `what` names the operation and its object, e.g. "open /tmp/x"; may be empty.
  IoFailure(std::error_code code, std::string what = {});
  // A failure with no errno behind it (short read, bad UTF-8 in a file...).
  static IoFailure custom(std::string message);
  // The failure of the last system call, read from errno.
  static IoFailure last(std::string what = {});

  std::string display() const override;
  std::string debug() const override;
  const std::error_code& code() const { return code_; }
  bool is_not_found() const { return code_ == std::errc::no_such_file_or_directory; }

 private:
  std::error_code code_;
  std::string what_;
  std::string custom_;
};

// A task of the asynchronous runtime that threw or was cancelled before it ran.
class JoinFailure final : public ErrorSource {
 public:
  static JoinFailure panicked(std::string message) { return JoinFailure(false, std::move(message)); }
  static JoinFailure cancelled() { return JoinFailure(true, {}); }
  std::string display() const override;
  bool is_cancelled() const { return cancelled_; }

 private:
  JoinFailure(bool cancelled, std::string message)
      : cancelled_(cancelled), message_(std::move(message)) {}
  bool cancelled_;
  std::string message_;
};

}  // namespace tarnwick
