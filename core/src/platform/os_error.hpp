#pragma once

#include <string>
#include <system_error>

#include "errors/core_error.hpp"

namespace tarnwick::platform {

// An errno value as the error our callers report, with what failed.
inline CoreError os_error(int code, std::string what = {}) {
  return CoreError::io_error(IoFailure(std::error_code(code, std::system_category()), std::move(what)));
}

}  // namespace tarnwick::platform
