/*
 * Builds the error that run_blocking returns in place of a JoinError.
 */
#include "tools/blocking.hpp"

namespace tarnwick::tools {

CoreError background_task_failed() {
  return CoreError::io_error(IoFailure::custom("background task failed"));
}

}  // namespace tarnwick::tools
