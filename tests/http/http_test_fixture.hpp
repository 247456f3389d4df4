// Shared by the HTTP client tests: an io_context run by the test thread, no
// proxy variables from the machine's environment, and a client factory.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/http_client.hpp"
#include "support/run_awaitable.hpp"
#include "support/scoped_env.hpp"

namespace tarnwick::http {

using namespace std::chrono_literals;

class HttpTest : public ::testing::Test {
 protected:
  HttpTest() { env_.clear_proxies(); }
  // Clients post their own teardown to their strand; let it run while the
  // io_context is still whole.
  void TearDown() override { settle(); }
  // Runs what is ready to run without waiting.
  void settle() {
    io_.restart();
    io_.poll();
  }

  std::shared_ptr<HttpClient> make_client(HttpClientOptions options = {}) {
    auto client = HttpClient::create(io_.get_executor(), std::move(options));
    EXPECT_TRUE(client.has_value());
    return std::move(*client);
  }
  static HttpClientOptions timeouts(std::chrono::milliseconds connect, std::chrono::milliseconds read) {
    HttpClientOptions options;
    options.connect_timeout = connect;
    options.read_timeout = read;
    return options;
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return test::run_awaitable(io_, std::move(task));
  }

  static asio::awaitable<void> sleep(std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
  }

  // GET `url` and read the whole body; the failure, if any, of either step.
  asio::awaitable<HttpResult<std::string>> fetch(std::shared_ptr<HttpClient> client, std::string url) {
    auto response = co_await client->get(std::move(url));
    if (!response) co_return std::unexpected(response.error());
    co_return co_await response->read_all();
  }

  test::ScopedEnv env_;
  asio::io_context io_;
};

}  // namespace tarnwick::http
