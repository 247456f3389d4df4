#include "runtime/executor_context.hpp"

#include <cstdio>
#include <cstdlib>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

namespace asio = boost::asio;

namespace tarnwick::runtime::detail {
namespace {

class RuntimeMark final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  // Only ever made by attach_runtime; `use_service` needs this one to compile.
  explicit RuntimeMark(asio::execution_context& context) : service(context) {}
  RuntimeMark(asio::execution_context& context, asio::io_context& io, BlockingPool& pool)
      : service(context), io(&io), pool(&pool) {}
  asio::io_context* const io = nullptr;
  BlockingPool* const pool = nullptr;

 private:
  // The Runtime stops the pool itself, before its io_context.
  void shutdown() override {}
};

asio::execution_context::id RuntimeMark::id;

asio::execution_context& context_of(const asio::any_io_executor& executor) {
  return asio::query(executor, asio::execution::context);
}

// The mark of the Runtime that runs `executor`, or null.
RuntimeMark* mark_of(const asio::any_io_executor& executor) {
  auto& context = context_of(executor);
  if (!asio::has_service<RuntimeMark>(context)) return nullptr;
  return &asio::use_service<RuntimeMark>(context);
}

}  // namespace

void attach_runtime(asio::io_context& context, BlockingPool& pool) {
  asio::make_service<RuntimeMark>(context, context, pool);
}

BlockingPool* runtime_pool(const asio::any_io_executor& executor) {
  auto* mark = mark_of(executor);
  return mark != nullptr ? mark->pool : nullptr;
}

asio::any_io_executor new_strand(const asio::any_io_executor& executor) {
  // A strand of the type-erased executor would work too, but its state is
  // shared through a reference count whose fences ThreadSanitizer cannot
  // follow, and a strand of a strand serialises every task on the outer one.
  if (auto* mark = mark_of(executor)) return asio::make_strand(*mark->io);
  using IoExecutor = asio::io_context::executor_type;
  if (auto* io = executor.target<IoExecutor>()) return asio::make_strand(*io);
  if (auto* strand = executor.target<asio::strand<IoExecutor>>()) {
    return asio::make_strand(strand->get_inner_executor());
  }
  return asio::make_strand(executor);
}

void check_task_strand([[maybe_unused]] const asio::any_io_executor& executor) {
#ifndef NDEBUG
  if (mark_of(executor) == nullptr) return;
  bool on_strand = false;
  if (auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    on_strand = strand->running_in_this_thread();
  } else if (auto* other = executor.target<asio::strand<asio::any_io_executor>>()) {
    on_strand = other->running_in_this_thread();
  }
  if (!on_strand) {
    std::fprintf(stderr,
                 "tarnwick runtime: a coroutine waits outside a strand of its own; spawn it "
                 "through TaskGroup, task_scope or Runtime::make_strand (runtime/README.md)\n");
    std::abort();
  }
#endif
}

}  // namespace tarnwick::runtime::detail
