/*
 * Runs a turn's file writes one after another on a pool thread while the owner goes on. The
 * owner's calls push a write under the mutex and submit a drain job only when none is active; that
 * job pops and runs writes until the queue is empty, then wakes whoever waits. Writer and job
 * share the state by pointer, so a job can outlast the writer. The `draining` flag marks who may
 * pop, which keeps the writes in queue order.
 */
#include "session_tasks/turn_writer.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/oneshot.hpp"
#include "session/store.hpp"

namespace tarnwick::session_tasks {

namespace {

struct Append {
  std::shared_ptr<const Message> message;
};
struct Close {
  Conversation conversation;
};
using Write = std::variant<Append, Close>;

}  // namespace

struct TurnWriter::State {
  State(std::filesystem::path dir, Uuid id, bool failed) : dir(std::move(dir)), id(id), failed(failed) {}

  const std::filesystem::path dir;
  const Uuid id;

  std::mutex mutex;
  std::condition_variable idle;
  std::deque<Write> queue;
  bool draining = false;  // a job owns the queue's front
  // Guarded by the mutex and never cleared: `written()` still reports a lost append after the
  // closing save has rewritten everything.
  bool failed;
  bool deleted = false;  // the drainer's own: the session's header went
  std::vector<runtime::OneshotSender<bool>> waiters;

  // Runs one write; only the drainer calls it.
  void run(Write& write) {
    bool failed_now;
    {
      std::lock_guard lock(mutex);
      // Copied so that the disk work below runs without the lock and the owner can go on queueing
      // meanwhile.
      failed_now = failed;
    }
    // The turn wrote the header before its first queued write, so a missing
    // one was deleted: writing on would bring the session back.
    if (deleted || !session::conversation_exists(dir, id)) {
      deleted = true;
      return;
    }
    bool ok = true;
    if (auto* append = std::get_if<Append>(&write)) {
      if (failed_now) return;  // stopped: nothing after a lost message
      ok = session::append_message(dir, id, *append->message).has_value();
    } else {
      auto& close = std::get<Close>(write);
      // After a failure the message file may lack messages, so both files are rebuilt; otherwise
      // the appends have stored them and the header is enough.
      ok = failed_now ? session::save_conversation(dir, close.conversation).has_value()
                      : session::write_conversation_envelope(dir, close.conversation.meta).has_value();
    }
    if (!ok) {
      std::lock_guard lock(mutex);
      failed = true;
    }
  }

  // Writes until the queue is empty, then tells whoever waits.
  void drain() {
    for (;;) {
      std::optional<Write> next;
      std::vector<runtime::OneshotSender<bool>> told;
      bool ok = false;
      {
        std::lock_guard lock(mutex);
        // Finding the queue empty and clearing `draining` happen under one lock: a write queued at
        // that moment is either seen here or finds the flag false and starts a new job.
        if (queue.empty()) {
          draining = false;
          told.swap(waiters);
          ok = !failed;
        } else {
          next = std::move(queue.front());
          queue.pop_front();
        }
      }
      if (!next) {
        idle.notify_all();
        for (auto& waiter : told) std::move(waiter).send(ok);
        return;
      }
      run(*next);
    }
  }
};

namespace {

class DrainJob final : public runtime::BlockingPool::Job {
 public:
  explicit DrainJob(std::shared_ptr<TurnWriter::State> state) : state_(std::move(state)) {}
  void run() noexcept override {
    ran_ = true;
    state_->drain();
  }
  // Dropped unrun (the pool shut down): the owner writes the rest itself.
  ~DrainJob() override {
    if (ran_) return;
    std::vector<runtime::OneshotSender<bool>> told;
    {
      std::lock_guard lock(state_->mutex);
      // Lets the destructor's wait end and its own drain take over. The waiters get false, since
      // their writes have not been made.
      state_->draining = false;
      told.swap(state_->waiters);
    }
    state_->idle.notify_all();
    for (auto& waiter : told) std::move(waiter).send(false);
  }

 private:
  std::shared_ptr<TurnWriter::State> state_;
  bool ran_ = false;
};

}  // namespace

TurnWriter::TurnWriter(runtime::BlockingPool& pool, std::filesystem::path history_dir, Uuid id, bool failed)
    : state_(std::make_shared<State>(std::move(history_dir), id, failed)), pool_(pool) {}

TurnWriter::~TurnWriter() {
  std::unique_lock lock(state_->mutex);
  // On a timeout the running job keeps the state alive through its own pointer. If the wait
  // succeeds with writes still queued, their job was dropped unrun.
  if (!state_->idle.wait_for(lock, kFinishLimit, [&] { return !state_->draining; })) return;
  if (state_->queue.empty()) return;
  state_->draining = true;
  lock.unlock();
  state_->drain();
}

namespace {

void queue_write(const std::shared_ptr<TurnWriter::State>& state, runtime::BlockingPool& pool, Write write) {
  bool start = false;
  {
    std::lock_guard lock(state->mutex);
    state->queue.push_back(std::move(write));
    // Only the write that finds the flag false starts a job: of three appends queued during one
    // drain, none submits another.
    start = !std::exchange(state->draining, true);
  }
  // Submitted after the lock is released, because the destructor of a dropped job takes the same
  // mutex.
  if (start) pool.submit(std::make_unique<DrainJob>(state));
}

}  // namespace

void TurnWriter::append(std::shared_ptr<const Message> message) {
  queue_write(state_, pool_, Append{std::move(message)});
}

void TurnWriter::close(Conversation conversation) { queue_write(state_, pool_, Close{std::move(conversation)}); }

boost::asio::awaitable<bool> TurnWriter::written() {
  auto [sender, receiver] = runtime::oneshot<bool>();
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->draining) co_return !state_->failed;
    // Registered under the same lock as the check above, so the drain cannot finish in between and
    // miss this waiter.
    state_->waiters.push_back(std::move(sender));
  }
  auto ok = co_await receiver.recv();
  co_return ok.value_or(false);
}

}  // namespace tarnwick::session_tasks
