// Internal to the memory library: early return of a failed step.
#pragma once

#include <expected>
#include <utility>

// Evaluates `expr`, a Result<...>; when it holds an error, returns that error
// from the enclosing function (which returns some Result<T>).
#define TW_TRY(expr)                                               \
  do {                                                             \
    if (auto tw_try_result = (expr); !tw_try_result)               \
      return std::unexpected(std::move(tw_try_result.error()));    \
  } while (false)
