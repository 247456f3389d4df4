// A fixture for tests that talk to loopback servers through http::HttpClient:
// an io_context run by the test thread, no proxy variables from the machine's
// environment, and a client factory. Header-only; the test links tw_http.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>

#include "http/http_client.hpp"
#include "support/run_awaitable.hpp"
#include "support/scoped_env.hpp"

namespace tarnwick::test {

namespace asio = boost::asio;

using namespace std::chrono_literals;

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() { env_.clear_proxies(); }
  // Clients post their own teardown to their strand; let it run while the
  // io_context is still whole.
  void TearDown() override { settle(); }
  // Runs what is ready to run without waiting.
  void settle() {
    io_.restart();
    io_.poll();
  }

  std::shared_ptr<http::HttpClient> make_client(http::HttpClientOptions options = {}) {
    auto client = http::HttpClient::create(io_.get_executor(), std::move(options));
    EXPECT_TRUE(client.has_value());
    return std::move(*client);
  }
  static http::HttpClientOptions timeouts(std::chrono::milliseconds connect,
                                          std::chrono::milliseconds read) {
    http::HttpClientOptions options;
    options.connect_timeout = connect;
    options.read_timeout = read;
    return options;
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return run_awaitable(io_, std::move(task));
  }

  static asio::awaitable<void> sleep(std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
  }

  // GET `url` and read the whole body; the failure, if any, of either step.
  asio::awaitable<http::HttpResult<std::string>> fetch(std::shared_ptr<http::HttpClient> client,
                                                       std::string url) {
    auto response = co_await client->get(std::move(url));
    if (!response) co_return std::unexpected(response.error());
    co_return co_await response->read_all();
  }

  ScopedEnv env_;
  asio::io_context io_;
};

}  // namespace tarnwick::test
