// libcurl's multi interface on Asio: libcurl says which sockets it wants
// watched (CURLMOPT_SOCKETFUNCTION) and when it wants to be called back
// (CURLMOPT_TIMERFUNCTION); Asio waits and calls curl_multi_socket_action.
#include <poll.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include "http/transfer.hpp"

namespace tarnwick::http {

// The socket stays libcurl's: the descriptor is released, never closed, here.
struct CurlMulti::SocketWatch {
  SocketWatch(const Strand& strand, curl_socket_t socket)
      : fd(socket), descriptor(strand, socket) {}
  ~SocketWatch() { release(); }
  void release() {
    if (descriptor.is_open()) (void)descriptor.release();
    removed = true;
  }

  curl_socket_t fd;
  asio::posix::stream_descriptor descriptor;
  // The transfers libcurl has named for this socket; more than one when a
  // connection carries several streams.
  std::vector<CURL*> users;
  int what = CURL_POLL_NONE;
  bool read_pending = false;
  bool write_pending = false;
  bool removed = false;
};

namespace {

// The multis of one execution context. Its shutdown runs before the
// context destroys its pending handlers, and breaks the multi <-> transfer
// ownership of every transfer still in flight, so a runtime torn down in
// the middle of a request frees what that request held.
class MultiRegistry final : public asio::execution_context::service {
 public:
  using key_type = MultiRegistry;
  static inline asio::execution_context::id id;

  explicit MultiRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}

  void add(const std::shared_ptr<CurlMulti>& multi) {
    std::lock_guard lock(mutex_);
    std::erase_if(multis_, [](const std::weak_ptr<CurlMulti>& weak) { return weak.expired(); });
    multis_.push_back(multi);
  }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<CurlMulti>> live;
    {
      std::lock_guard lock(mutex_);
      for (const auto& weak : multis_) {
        if (auto multi = weak.lock()) live.push_back(std::move(multi));
      }
      multis_.clear();
    }
    for (const auto& multi : live) multi->drop_transfers_at_shutdown();
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<CurlMulti>> multis_;
};

}  // namespace

HttpResult<std::shared_ptr<CurlMulti>> CurlMulti::create(asio::any_io_executor executor,
                                                         HttpClientOptions options) {
  static std::once_flag global_init;
  static CURLcode global_result = CURLE_OK;
  std::call_once(global_init, [] { global_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global_result != CURLE_OK) {
    return std::unexpected(
        HttpFailure(HttpFailure::Kind::Other, curl_easy_strerror(global_result)));
  }
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) {
    return std::unexpected(
        HttpFailure(HttpFailure::Kind::Other, "libcurl could not create a multi handle"));
  }
  std::shared_ptr<CurlMulti> self(new CurlMulti(std::move(executor), std::move(options), multi));
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &CurlMulti::on_socket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, self.get());
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &CurlMulti::on_timer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, self.get());
  asio::use_service<MultiRegistry>(asio::query(self->strand_.get_inner_executor(), asio::execution::context))
      .add(self);
  return self;
}

CurlMulti::CurlMulti(asio::any_io_executor executor, HttpClientOptions options, CURLM* multi)
    : strand_(asio::make_strand(std::move(executor))),
      options_(std::move(options)),
      multi_(multi),
      timer_(strand_) {}

CurlMulti::~CurlMulti() {
  // Every transfer holds the multi alive, so none is left on the handle; this
  // closes the cached idle connections (libcurl reports their sockets removed).
  curl_multi_cleanup(multi_);
  for (auto& [fd, watch] : sockets_) watch->release();
}

std::optional<HttpFailure> CurlMulti::add(std::shared_ptr<Transfer> transfer) {
  CURL* easy = transfer->easy();
  transfers_.emplace(easy, std::move(transfer));
  CURLMcode code = curl_multi_add_handle(multi_, easy);
  if (code != CURLM_OK) {
    transfers_.erase(easy);
    return HttpFailure(HttpFailure::Kind::Other, curl_multi_strerror(code));
  }
  return std::nullopt;
}

void CurlMulti::remove(Transfer& transfer) {
  // Keep the transfer alive until the end of this call even if the map held
  // the last reference.
  auto found = transfers_.find(transfer.easy());
  std::shared_ptr<Transfer> keep;
  if (found != transfers_.end()) {
    keep = std::move(found->second);
    transfers_.erase(found);
  }
  curl_multi_remove_handle(multi_, transfer.easy());
}

void CurlMulti::drop_transfers_at_shutdown() {
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers = std::move(transfers_);
  transfers_.clear();
  for (const auto& [easy, transfer] : transfers) curl_multi_remove_handle(multi_, easy);
  // The caller keeps this multi alive while the transfers go.
}

int CurlMulti::on_socket(CURL* easy, curl_socket_t fd, int what, void* self_ptr, void*) {
  auto* self = static_cast<CurlMulti*>(self_ptr);
  auto found = self->sockets_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (found != self->sockets_.end()) {
      found->second->release();
      self->sockets_.erase(found);
    }
    return 0;
  }
  if (found == self->sockets_.end()) {
    found = self->sockets_.emplace(fd, std::make_shared<SocketWatch>(self->strand_, fd)).first;
  }
  found->second->what = what;
  auto& users = found->second->users;
  if (std::ranges::find(users, easy) == users.end()) users.push_back(easy);
  self->arm(found->second);
  return 0;
}

int CurlMulti::on_timer(CURLM*, long timeout_ms, void* self_ptr) {
  auto* self = static_cast<CurlMulti*>(self_ptr);
  using Clock = asio::steady_timer::clock_type;
  if (timeout_ms < 0) {
    self->timer_.cancel();
    self->curl_deadline_ = self->timer_deadline_ = Clock::time_point::max();
    return 0;
  }
  // libcurl moves its deadline on almost every call, and re-arming the timer
  // costs a system call each time. So the timer is only moved earlier; when it
  // wakes before libcurl's latest deadline it goes back to sleep until then.
  self->curl_deadline_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
  if (self->curl_deadline_ < self->timer_deadline_) self->wait_for_deadline();
  return 0;
}

void CurlMulti::wait_for_deadline() {
  using Clock = asio::steady_timer::clock_type;
  timer_deadline_ = curl_deadline_;
  timer_.expires_at(timer_deadline_);
  timer_.async_wait([weak = weak_from_this()](boost::system::error_code error) {
    if (error) return;
    auto self = weak.lock();
    if (!self) return;
    self->timer_deadline_ = Clock::time_point::max();
    if (self->curl_deadline_ == Clock::time_point::max()) return;
    if (Clock::now() < self->curl_deadline_) {
      self->wait_for_deadline();
      return;
    }
    self->curl_deadline_ = Clock::time_point::max();
    self->on_timeout();
  });
}

void CurlMulti::arm(const std::shared_ptr<SocketWatch>& watch) {
  if ((watch->what & CURL_POLL_IN) && !watch->read_pending) wait_ready(watch, true);
  if ((watch->what & CURL_POLL_OUT) && !watch->write_pending) wait_ready(watch, false);
}

void CurlMulti::wait_ready(const std::shared_ptr<SocketWatch>& watch, bool read) {
  (read ? watch->read_pending : watch->write_pending) = true;
  auto resume = [weak = weak_from_this(), watch, read](boost::system::error_code error) {
    (read ? watch->read_pending : watch->write_pending) = false;
    if (error || watch->removed) return;
    if (auto self = weak.lock()) self->on_ready(watch, read);
  };
  // Asio's reactor is edge-triggered and libcurl may leave bytes unread (it
  // reads one buffer per call on a plain socket), so a wait could sleep on
  // data that is already there. Asking the kernel first makes it level-triggered.
  pollfd probe{watch->fd, static_cast<short>(read ? POLLIN : POLLOUT), 0};
  if (::poll(&probe, 1, 0) > 0) {
    asio::post(strand_, [resume = std::move(resume)]() mutable { resume({}); });
    return;
  }
  watch->descriptor.async_wait(
      read ? asio::posix::stream_descriptor::wait_read : asio::posix::stream_descriptor::wait_write,
      std::move(resume));
}

void CurlMulti::on_ready(const std::shared_ptr<SocketWatch>& watch, bool read) {
  int wanted = read ? CURL_POLL_IN : CURL_POLL_OUT;
  if ((watch->what & wanted) == 0) return;  // interest changed while waiting
  if (read) note_received(*watch);
  int running = 0;
  curl_multi_socket_action(multi_, watch->fd, read ? CURL_CSELECT_IN : CURL_CSELECT_OUT, &running);
  finish_done_transfers();
  if (!watch->removed) arm(watch);
}

// Bytes have arrived. libcurl reports a head only line by line, so a server
// that sends it slowly would otherwise look silent to the read time-out.
void CurlMulti::note_received(SocketWatch& watch) {
  std::erase_if(watch.users, [&](CURL* easy) {
    auto found = transfers_.find(easy);
    if (found == transfers_.end()) return true;  // finished; the handle may be reused
    found->second->note_activity();
    return false;
  });
}

void CurlMulti::on_timeout() {
  int running = 0;
  curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  finish_done_transfers();
}

void CurlMulti::finish_done_transfers() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    CURLcode code = message->data.result;  // read before the handle is removed
    auto found = transfers_.find(easy);
    if (found == transfers_.end()) continue;
    std::shared_ptr<Transfer> transfer = std::move(found->second);
    transfers_.erase(found);
    curl_multi_remove_handle(multi_, easy);
    transfer->on_done(code);
  }
}

}  // namespace tarnwick::http
