// Early return of a failed step, for functions that return a Result (not
// for coroutines: a co_return cannot hide in a macro's return).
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
