/*
 * Looks a command up and runs it in one of two ways: an asynchronous one becomes a coroutine in
 * the task group, a synchronous one a job in a queue that a single thread empties in order. In
 * both, a standard exception becomes an error answer, except that a cancelled asynchronous command
 * rethrows and leaves its responder uncalled. mutex_ guards queue_ and stopping_, and wake_ tells
 * the thread that one of them has changed.
 */
#include "dispatch/dispatcher.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

namespace tarnwick::dispatch {
namespace {

commands::Answer failure_of(std::string_view name, const std::exception& error) {
  return std::unexpected(commands::Json(fmt::format("command {} failed: {}", name, error.what())));
}

boost::asio::awaitable<void> run_async(const commands::Command* command, commands::Context context,
                                       commands::Json args, Responder respond) {
  commands::Answer answer;
  try {
    answer = co_await command->async(context, std::move(args));
  } catch (const boost::system::system_error& error) {
    // A cancelled command (the program stops) gives no answer.
    if (error.code() == boost::asio::error::operation_aborted) throw;
    answer = failure_of(command->name, error);
  } catch (const std::exception& error) {
    answer = failure_of(command->name, error);
  }
  // Outside the try block, so an exception from the responder itself is not caught here and
  // answered a second time.
  respond(std::move(answer));
}

}  // namespace

Dispatcher::Dispatcher(commands::Context context, boost::asio::any_io_executor executor, Lookup lookup)
    : context_(context), lookup_(std::move(lookup)), tasks_(std::move(executor)) {
  serial_ = std::thread([this] { serial_loop(); });
}

Dispatcher::~Dispatcher() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  if (serial_.joinable()) serial_.join();
}

std::string Dispatcher::not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

bool Dispatcher::invoke(std::string_view name, commands::Json args, Responder respond) {
  const commands::Command* command = lookup_(name);
  if (!command) return false;
  if (command->async) {
    tasks_.spawn(run_async(command, context_, std::move(args), std::move(respond)));
    return true;
  }
  // std::function needs a copyable callable, so the job holds the responder through a shared_ptr.
  auto job = [this, command, args = std::move(args), respond = std::make_shared<Responder>(std::move(respond))] {
    commands::Answer answer;
    try {
      answer = command->sync(context_, args);
    } catch (const std::exception& error) {
      answer = failure_of(command->name, error);
    }
    (*respond)(std::move(answer));
  };
  {
    std::lock_guard lock(mutex_);
    // Still true, since the name was found; the job is dropped with its responder uncalled.
    if (stopping_) return true;
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void Dispatcher::serial_loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Run without the lock, so invoke can queue more work while a command is busy.
    job();
  }
}

boost::asio::awaitable<void> Dispatcher::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  co_await tasks_.shutdown();
  // After this join serial_ is no longer joinable, so the destructor skips its own.
  if (serial_.joinable()) serial_.join();
}

}  // namespace tarnwick::dispatch
