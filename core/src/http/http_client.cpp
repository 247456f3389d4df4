/*
 * Offers coroutines an HTTP client whose transfers are driven on the strand of one shared
 * CurlMulti. send() creates a transfer and awaits its start step, which yields the response; the
 * response keeps the transfer, and each read_chunk() awaits one read step on it. read_all() and
 * read_up_to() loop over those chunks. Destructors hand their last work to the strand as well, so
 * a caller may drop a response or the client from another thread.
 */
#include "http/http_client.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/transfer.hpp"

namespace tarnwick::http {
namespace {

// Awaits one step of a transfer: `step` (Transfer::start or Transfer::read)
// runs on the strand with the caller's handler, which it completes later on
// the caller's own executor. Cancelling the caller aborts the whole transfer.
template <typename Result>
asio::awaitable<Result> on_strand(std::shared_ptr<Transfer> transfer,
                                  void (Transfer::*step)(typename Waiter<Result>::Handler,
                                                         asio::any_io_executor)) {
  // With use_awaitable the initiation runs only once the result is awaited, so the transfer is
  // passed along as an argument to be held until then.
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
      [step](auto handler, std::shared_ptr<Transfer> transfer) {
        auto strand = transfer->strand();
        // Kept busy while the caller waits.
        asio::any_io_executor caller = asio::prefer(asio::get_associated_executor(handler, strand),
                                                    asio::execution::outstanding_work.tracked);
        // The type-erased handler takes over the caller's cancellation slot, so
        // the abort is hooked to the slot it exposes.
        typename Waiter<Result>::Handler erased(std::move(handler));
        // Taken before the handler is moved into the posted step below.
        auto slot = asio::get_associated_cancellation_slot(erased);
        if (slot.is_connected()) {
          // Cancellation may be signalled off the strand, so the abort is posted there. The weak
          // pointer keeps the slot from prolonging the transfer's life.
          slot.assign([weak = std::weak_ptr<Transfer>(transfer), strand](asio::cancellation_type) {
            asio::post(strand, [weak] {
              if (auto transfer = weak.lock()) transfer->abort(HttpFailure::cancelled());
            });
          });
        }
        // Posting after the slot is hooked queues the step ahead of an abort requested later by
        // the caller.
        asio::post(strand, [transfer = std::move(transfer), step, caller = std::move(caller),
                            handler = std::move(erased)]() mutable {
          ((*transfer).*step)(std::move(handler), std::move(caller));
        });
      },
      asio::use_awaitable, std::move(transfer));
}

}  // namespace

HttpResponse::HttpResponse(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;

HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
  if (this != &other) {
    // Takes over the current transfer, so that leaving this block aborts it. Without the self
    // check, assigning a response to itself would abort its own transfer.
    HttpResponse old(std::move(*this));
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}

HttpResponse::~HttpResponse() {
  // A moved-from response holds no transfer and has nothing to abort.
  if (!transfer_) return;
  // The easy handle is released on the strand, like every libcurl call.
  auto strand = transfer_->strand();
  asio::post(strand,
             [transfer = std::move(transfer_)] { transfer->abort(HttpFailure::cancelled()); });
}

// This and the other accessors need a response that has not been moved from, because they
// dereference transfer_ unchecked.
std::uint16_t HttpResponse::status() const { return transfer_->status(); }
const HeaderList& HttpResponse::headers() const { return transfer_->headers(); }
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  return find_header(transfer_->headers(), name);
}

asio::awaitable<HttpResult<std::optional<std::string>>> HttpResponse::read_chunk() {
  return on_strand<Transfer::ChunkResult>(transfer_, &Transfer::read);
}

asio::awaitable<HttpResult<std::string>> HttpResponse::read_all() {
  std::string body;
  for (;;) {
    auto chunk = co_await read_chunk();
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    // The outer result carries a failure, the inner empty optional marks the end of the body. A
    // failure midway discards the bytes gathered so far.
    if (!*chunk) co_return body;
    body += **chunk;
  }
}

asio::awaitable<HttpResult<HttpResponse::Bounded>> HttpResponse::read_up_to(std::size_t limit) {
  Bounded body;
  for (;;) {
    auto chunk = co_await read_chunk();
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (!*chunk) co_return body;
    // bytes never grows past limit, so the subtraction cannot wrap. With limit 10 and 8 bytes
    // held, a 5-byte chunk exceeds the 2 left: 2 bytes are appended and cut is set. A body of
    // exactly 10 bytes is not marked as cut.
    if ((*chunk)->size() > limit - body.bytes.size()) {
      body.bytes.append(**chunk, 0, limit - body.bytes.size());
      body.cut = true;
      co_return body;
    }
    body.bytes += **chunk;
  }
}

HttpResult<std::shared_ptr<HttpClient>> HttpClient::create(asio::any_io_executor executor,
                                                           HttpClientOptions options) {
  auto multi = CurlMulti::create(std::move(executor), std::move(options));
  if (!multi) return std::unexpected(std::move(multi.error()));
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(*multi)));
}

HttpClient::HttpClient(std::shared_ptr<CurlMulti> multi) : multi_(std::move(multi)) {}

HttpClient::~HttpClient() {
  // Idle connections are closed on the strand, where libcurl runs.
  auto strand = multi_->strand();
  // The empty handler exists to carry the reference. If it is the last one, the multi is destroyed
  // on the strand; transfers still in flight keep it alive longer.
  asio::post(strand, [multi = std::move(multi_)] {});
}

const HttpClientOptions& HttpClient::options() const { return multi_->options(); }

asio::awaitable<HttpResult<HttpResponse>> HttpClient::send(HttpRequest request) {
  auto transfer = Transfer::create(multi_, std::move(request));
  // A request that cannot be turned into a transfer fails here, before anything is posted to the
  // strand.
  if (!transfer) co_return std::unexpected(std::move(transfer.error()));
  co_return co_await on_strand<Transfer::HeadResult>(std::move(*transfer), &Transfer::start);
}

asio::awaitable<HttpResult<HttpResponse>> HttpClient::post(std::string url, HeaderList headers,
                                                           std::string body) {
  // send() takes the request by value, so its coroutine frame owns it. A reference would dangle,
  // as this temporary dies before the returned awaitable first runs.
  return send(HttpRequest{"POST", std::move(url), std::move(headers), std::move(body)});
}

asio::awaitable<HttpResult<HttpResponse>> HttpClient::get(std::string url, HeaderList headers) {
  return send(HttpRequest{"GET", std::move(url), std::move(headers), {}});
}

}  // namespace tarnwick::http
