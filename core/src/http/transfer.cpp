/*
 * Runs one HTTP exchange on a libcurl easy handle and passes its response head and body pieces to
 * asynchronous callers. A transfer is created and configured, then started, which registers it
 * with the shared multi; libcurl's callbacks then parse header lines into a head and collect body
 * bytes that reads take away. Each of the two waiters holds one handler and posts its result to
 * the caller's executor. The exchange ends through on_done or abort, whichever comes first:
 * finished_ makes the later one do nothing more, and failure_ keeps the reason for reads still to
 * come.
 */
#include "http/transfer.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/post.hpp>

#include "http/proxy.hpp"

namespace tarnwick::http {
namespace {

// libcurl's receive buffer: large enough that a fast stream costs few wake-ups.
constexpr long kReceiveBufferBytes = 128 * 1024;
// Received bytes the client keeps for a reader that is behind before it
// pauses the transfer; libcurl then holds at most one more receive buffer.
constexpr std::size_t kPauseThresholdBytes = 256 * 1024;

// The line end goes only from the back, where libcurl leaves it on a header line: "\r\n" becomes
// empty, which is how on_header recognises the end of a head.
std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

// Keeps the handler with the executor that complete() will post it to. No earlier handler may
// still be waiting here: the swap moves it into the parameter, which destroys it uncalled on
// return.
template <typename Result>
void Waiter<Result>::set(Handler handler, asio::any_io_executor executor) {
  work_ = std::move(executor);
  // Not move-assignment: in Boost 1.81 it copies through the converting
  // constructor and recurses without end.
  handler.swap(handler_);
}

// Empties the waiter before posting, so a new handler can be set before the old one has run.
// Posting also means the handler never runs inside this call, which is often made from a libcurl
// callback or halfway through a state change in Transfer.
template <typename Result>
void Waiter<Result>::complete(Result result) {
  Handler handler(std::move(handler_));
  asio::any_io_executor executor = std::move(work_);
  work_ = nullptr;
  asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
    // Cleared on the caller's side, where the cancellation signal is emitted.
    asio::get_associated_cancellation_slot(handler).clear();
    std::move(handler)(std::move(result));
  });
}

// The template's members are defined in this source file, so other translation units link against
// these two instantiations; a further result type needs its own line here.
template class Waiter<Transfer::HeadResult>;
template class Waiter<Transfer::ChunkResult>;

// Refuses a bad method or header before a libcurl handle exists. The object has to live on the
// heap under a shared_ptr: configure() gives libcurl its address, and later steps call
// shared_from_this().
HttpResult<std::shared_ptr<Transfer>> Transfer::create(std::shared_ptr<CurlMulti> multi,
                                                       HttpRequest request) {
  if (request.method != "GET" && request.method != "POST") {
    return std::unexpected(HttpFailure::invalid_request("unsupported method"));
  }
  if (auto invalid = validate_headers(request.headers)) return std::unexpected(std::move(*invalid));
  std::shared_ptr<Transfer> transfer(new Transfer(std::move(multi), std::move(request)));
  if (auto failure = transfer->configure()) return std::unexpected(std::move(*failure));
  return transfer;
}

// The idle timer is bound to the multi's strand, so its wait handler runs there.
Transfer::Transfer(std::shared_ptr<CurlMulti> multi, HttpRequest request)
    : multi_(std::move(multi)), request_(std::move(request)), idle_timer_(multi_->strand()) {}

// The handle goes first because it still points at both lists, which libcurl does not copy.
// Freeing a null list does nothing, so a transfer whose configure() failed early is destroyed the
// same way.
Transfer::~Transfer() {
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  curl_slist_free_all(header_list_);
  curl_slist_free_all(resolve_list_);
}

// Fills the two lists, then sets the options. libcurl keeps pointers to the lists, the body and
// this object, so request_.body and the lists must stay unchanged while the handle is in use.
std::optional<HttpFailure> Transfer::configure() {
  easy_ = curl_easy_init();
  if (easy_ == nullptr)
    return HttpFailure(HttpFailure::Kind::Other, "libcurl could not create a handle");
  const HttpClientOptions& options = multi_->options();

  // Disable "Expect: 100-continue": it only costs a round trip here.
  header_list_ = curl_slist_append(header_list_, "Expect:");
  for (const auto& [name, value] : request_.headers) {
    // "Name;" is libcurl's spelling of a header with an empty value.
    std::string line = value.empty() ? name + ";" : fmt::format("{}: {}", name, value);
    header_list_ = curl_slist_append(header_list_, line.c_str());
  }
  // An empty proxy turns libcurl's own reading of the environment off too.
  ProxyChoice proxy =
      options.proxy_from_environment && !request_.direct ? choose_proxy(request_.url) : ProxyChoice{};
  // Each entry reads "host:port:address" and answers the lookup in place of DNS. An IPv6 address
  // is put in brackets, since its own colons would otherwise run into the separators.
  if (options.pinned_host) {
    const PinnedHost& pin = *options.pinned_host;
    const IpAddress& address = pin.address;
    std::string text = std::holds_alternative<Ipv6Address>(address)
                           ? "[" + to_url_text(std::get<Ipv6Address>(address)) + "]"
                           : to_string(address);
    // libcurl may look a name with a trailing dot up with or without it;
    // both spellings go to the pinned address.
    std::string_view host = pin.host;
    while (host.ends_with('.')) host.remove_suffix(1);
    for (std::string_view name : {std::string_view(pin.host), host}) {
      std::string entry = fmt::format("{}:{}:{}", name, pin.port, text);
      resolve_list_ = curl_slist_append(resolve_list_, entry.c_str());
      // A pin for "api.test." adds that name, then "api.test", and stops. A pin for "api.test"
      // already equals the stripped name, so it stops after one entry instead of adding it twice.
      if (name == host) break;
    }
  }

  CURLcode code = CURLE_OK;
  // The first failing option sticks and the calls after it are skipped, so one check at the end
  // covers them all. curl_easy_setopt is variadic and converts nothing: each value must already
  // have the exact type its option expects, hence the 1L and the casts to long and curl_off_t.
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(easy_, option, value);
  };
  set(CURLOPT_PRIVATE, this);
  set(CURLOPT_URL, request_.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  // The size is given explicitly, so a body containing NUL bytes is sent whole. CURLOPT_POSTFIELDS
  // stores only the pointer.
  if (request_.method == "POST") {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
    set(CURLOPT_POSTFIELDS, request_.body.data());
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  set(CURLOPT_HTTPHEADER, header_list_);
  if (!options.user_agent.empty()) set(CURLOPT_USERAGENT, options.user_agent.c_str());
  if (resolve_list_ != nullptr) set(CURLOPT_RESOLVE, resolve_list_);
  // Zero or less leaves the option unset, which to libcurl means no limit on the whole exchange.
  if (options.total_timeout.count() > 0) {
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  }
  set(CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open_socket);
  set(CURLOPT_OPENSOCKETDATA, this);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (!options.extra_ca_file.empty()) {
    set(CURLOPT_SSL_CTX_FUNCTION, &Transfer::on_ssl_context);
    set(CURLOPT_SSL_CTX_DATA, this);
  }
  // Explicit, so that libcurl does not consult the environment on its own.
  set(CURLOPT_PROXY, proxy.proxy.c_str());
  set(CURLOPT_NOPROXY, proxy.no_proxy.c_str());
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  set(CURLOPT_ERRORBUFFER, error_text_);
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  set(CURLOPT_WRITEDATA, this);
  set(CURLOPT_PREREQFUNCTION, &Transfer::on_connected);
  set(CURLOPT_PREREQDATA, this);
  set(CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  set(CURLOPT_XFERINFODATA, this);
  set(CURLOPT_NOPROGRESS, 0L);
  if (code != CURLE_OK) {
    return HttpFailure(HttpFailure::Kind::InvalidRequest, curl_easy_strerror(code));
  }
  return std::nullopt;
}

// The waiter is set before anything can fail, so every outcome reaches the caller through the
// posted handler and none through a return value.
void Transfer::start(Waiter<HeadResult>::Handler handler, asio::any_io_executor caller) {
  head_waiter_.set(std::move(handler), std::move(caller));
  if (finished_) {  // cancelled before it started
    head_waiter_.complete(std::unexpected(failure_.value_or(HttpFailure::cancelled())));
    return;
  }
  if (auto failure = multi_->add(shared_from_this())) {
    finished_ = true;
    failure_ = *failure;
    head_waiter_.complete(std::unexpected(std::move(*failure)));
    return;
  }
  registered_ = true;
}

// Buffered bytes come first, even when the exchange has already ended: if 10 bytes are waiting
// when the connection breaks, this read gets the 10 bytes and the next one the failure. With
// nothing buffered and no end yet, the handler stays in the waiter until on_body, on_done or abort
// completes it.
void Transfer::read(Waiter<ChunkResult>::Handler handler, asio::any_io_executor caller) {
  chunk_waiter_.set(std::move(handler), std::move(caller));
  if (!body_.empty()) {
    std::string chunk = std::move(body_);
    // A moved-from string has unspecified content, and other steps rely on body_.empty().
    body_ = std::string();
    chunk_waiter_.complete(std::optional<std::string>(std::move(chunk)));
    // Resuming comes after the waiter is completed, because on_body may run inside
    // curl_easy_pause: with the waiter still active it would deliver newer bytes ahead of this
    // chunk. The flag is cleared beforehand because that same call may pause the transfer again.
    if (paused_ && registered_) {
      paused_ = false;
      note_activity();
      // libcurl hands over the bytes it held back from inside this call.
      CURLcode code = curl_easy_pause(easy_, CURLPAUSE_CONT);
      // This read already has its chunk, so the failure is kept for the next one.
      if (code != CURLE_OK) abort(classify(code));
    }
    return;
  }
  if (finished_) {
    if (failure_) {
      chunk_waiter_.complete(std::unexpected(*failure_));
    } else {
      chunk_waiter_.complete(std::optional<std::string>());
    }
  }
}

// Ends the exchange from our side. Bytes already in body_ stay readable and come before the
// failure.
void Transfer::abort(HttpFailure failure) {
  if (finished_) return;
  // Keeps the object alive to the end of this method, should leaving the multi release the last
  // other reference.
  auto self = shared_from_this();
  finished_ = true;
  failure_ = std::move(failure);
  idle_timer_.cancel();
  if (registered_) {
    registered_ = false;
    multi_->remove(*this);
  }
  if (head_waiter_.active()) head_waiter_.complete(std::unexpected(*failure_));
  if (chunk_waiter_.active()) chunk_waiter_.complete(std::unexpected(*failure_));
}

// Takes libcurl's final result. After an abort only the registration flag is updated, so the first
// failure stands.
void Transfer::on_done(CURLcode code) {
  registered_ = false;
  if (finished_) return;
  finished_ = true;
  idle_timer_.cancel();
  if (code != CURLE_OK) {
    failure_ = classify(code);
  } else if (!head_delivered_ && status_ == 0) {
    failure_ = HttpFailure(HttpFailure::Kind::Receive, "the server sent no response head");
  }
  if (!head_delivered_) {
    if (failure_) {
      if (head_waiter_.active()) head_waiter_.complete(std::unexpected(*failure_));
      return;
    }
    deliver_head();
  }
  // A reader waiting here has missed no bytes: on_body hands data to an active waiter at once, so
  // body_ is empty whenever one is waiting.
  if (chunk_waiter_.active()) {
    if (failure_) {
      chunk_waiter_.complete(std::unexpected(*failure_));
    } else {
      chunk_waiter_.complete(std::optional<std::string>());
    }
  }
}

void Transfer::deliver_head() {
  head_delivered_ = true;
  if (head_waiter_.active()) head_waiter_.complete(HttpResponse(shared_from_this()));
}

// Receives one header line per call. Any return value other than the full length would make
// libcurl abort the transfer, so lines that are ignored return it too.
std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self_ptr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  std::size_t length = size * count;
  self->note_activity();
  if (self->head_delivered_) return length;  // trailers
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new head: the first, or the final one after an interim 1xx.
    self->headers_.clear();
    self->status_ = 0;
    std::size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      unsigned status = 0;
      // Reads the digits after the first space: "HTTP/1.1 200 OK" gives 2, 20, 200. Without digits
      // the status stays 0.
      for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        status = status * 10 + static_cast<unsigned>(line[i] - '0');
      }
      self->status_ = static_cast<std::uint16_t>(status);
    }
    return length;
  }
  if (trim_ows(line).empty()) {
    // The blank line after an interim head such as 103 delivers nothing; the next status line
    // clears its fields.
    if (self->status_ >= 200) self->deliver_head();
    return length;
  }
  // A line starting with a blank continues the previous field: "X-A: one" followed by "\ttwo"
  // gives the value "one two".
  if ((line.front() == ' ' || line.front() == '\t') && !self->headers_.empty()) {
    self->headers_.back().second += ' ';
    self->headers_.back().second += trim_ows(line);
    return length;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  self->headers_.emplace_back(std::string(trim_ows(line.substr(0, colon))),
                              std::string(trim_ows(line.substr(colon + 1))));
  return length;
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* self_ptr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  std::size_t length = size * count;
  self->note_activity();
  if (!self->head_delivered_) self->deliver_head();
  // With 250 KiB buffered and no reader waiting, a 16 KiB piece would make 266 and pauses; with
  // 240 KiB it makes exactly 256 and is taken. An empty buffer accepts a piece of any size,
  // because read() resumes a transfer only after taking buffered bytes: a pause with nothing
  // buffered would never be lifted.
  if (!self->chunk_waiter_.active() && !self->body_.empty() &&
      self->body_.size() + length > kPauseThresholdBytes) {
    self->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;  // libcurl keeps these bytes and offers them again
  }
  self->body_.append(data, length);
  if (self->chunk_waiter_.active()) {
    std::string chunk = std::move(self->body_);
    self->body_ = std::string();
    self->chunk_waiter_.complete(std::optional<std::string>(std::move(chunk)));
  }
  return length;
}

// Runs before each connection attempt, with the address libcurl is about to use; through a proxy
// that is the proxy's address. Refusing here means no packet is sent to it.
curl_socket_t Transfer::on_open_socket(void* self_ptr, curlsocktype,
                                       curl_sockaddr* address) {
  auto* self = static_cast<Transfer*>(self_ptr);
  if (!self->allow_peer(address_from_sockaddr(&address->addr))) return CURL_SOCKET_BAD;
  // Close-on-exec, so that no child process inherits a connection.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Without a rule every peer passes; with one, an address that could not be read is refused. The
// refused address is remembered so that classify() can name it.
bool Transfer::allow_peer(const std::optional<IpAddress>& address) {
  const auto& allow = multi_->options().allow_peer;
  if (!allow) return true;
  if (address && allow(*address)) return true;
  refused_peer_ = address ? to_string(*address) : std::string("an address of unknown family");
  return false;
}

// Called once the connection is ready, TLS included, and before the request is sent. From here on
// a time-out counts as a read time-out. Activity is noted before the timer is armed, because the
// expiry is reckoned from last_activity_.
int Transfer::on_connected(void* self_ptr, char* peer_ip, char*, int, int) {
  auto* self = static_cast<Transfer*>(self_ptr);
  // Judged again on the connection as it stands: what the request goes to.
  if (!self->allow_peer(parse_ip_address(peer_ip != nullptr ? peer_ip : ""))) {
    return CURL_PREREQFUNC_ABORT;
  }
  self->connected_ = true;
  self->note_activity();
  self->arm_idle_timer();
  return CURL_PREREQFUNC_OK;
}

// libcurl calls this regularly even when nothing moves, so only a changed upload count is
// activity; received bytes are noted in on_header and on_body. A non-zero return would abort the
// transfer.
int Transfer::on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  auto* self = static_cast<Transfer*>(self_ptr);
  if (uploaded != self->uploaded_) {
    self->uploaded_ = uploaded;
    self->note_activity();
  }
  return 0;
}

// Adds the extra certificates to the store of this TLS context, beside those already there. A file
// that does not load fails the connection, which classify() reports as Tls.
CURLcode Transfer::on_ssl_context(CURL*, void* ssl_ctx, void* self_ptr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (X509_STORE_load_file(store, self->multi_->options().extra_ca_file.c_str()) != 1) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

// Keeps at most one wait pending. New activity need not move it, since on_idle_timer() checks the
// real silence: with a 30 s limit, a timer armed at 0 s and last activity at 20 s, it fires at 30
// s, finds 10 s of silence and is armed again for 50 s.
void Transfer::arm_idle_timer() {
  if (idle_timer_armed_ || finished_) return;
  idle_timer_armed_ = true;
  idle_timer_.expires_at(last_activity_ + multi_->options().read_timeout);
  // The weak reference lets the transfer be destroyed while a wait is pending; once locked, it
  // holds the object through a possible abort.
  idle_timer_.async_wait([weak = weak_from_this()](boost::system::error_code error) {
    auto self = weak.lock();
    if (!self) return;
    self->idle_timer_armed_ = false;
    if (!error) self->on_idle_timer();
  });
}

void Transfer::on_idle_timer() {
  if (finished_) return;
  auto now = std::chrono::steady_clock::now();
  // Silence while the reader is behind is ours, not the server's.
  if (paused_) last_activity_ = now;
  if (now - last_activity_ >= multi_->options().read_timeout) {
    abort(HttpFailure::read_timeout(multi_->options().read_timeout));
    return;
  }
  arm_idle_timer();
}

// A refused peer is checked first because libcurl's own code would show only a failed or aborted
// connection. Otherwise the error buffer's specific text is preferred to the generic one for the
// code.
HttpFailure Transfer::classify(CURLcode code) const {
  using Kind = HttpFailure::Kind;
  if (refused_peer_) {
    return {Kind::Other, fmt::format("refused to connect to {}: address not allowed", *refused_peer_)};
  }
  std::string message =
      error_text_[0] != '\0' ? std::string(error_text_) : curl_easy_strerror(code);
  // The grouping decides what is retried: moving a code to Connect or to a time-out kind makes the
  // retry wrapper repeat it.
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      // libcurl runs the connect and the total time-out; the read time-out is ours.
      return {connected_ ? Kind::ReadTimeout : Kind::ConnectTimeout, std::move(message)};
    case CURLE_COULDNT_CONNECT:
      return {Kind::Connect, std::move(message)};
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {Kind::Dns, std::move(message)};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return {Kind::Tls, std::move(message)};
    case CURLE_SEND_ERROR:
      return {Kind::Send, std::move(message)};
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_WEIRD_SERVER_REPLY:
      return {Kind::Receive, std::move(message)};
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return {Kind::InvalidRequest, std::move(message)};
    default:
      return {Kind::Other, std::move(message)};
  }
}

}  // namespace tarnwick::http
