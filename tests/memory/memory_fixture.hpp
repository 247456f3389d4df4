// What the memory tests share: a loopback embeddings API that answers with
// vectors it derives from the texts (or that a test fixes), a runtime, a
// temporary data directory, and configurations that point the store at them.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "config/app_config.hpp"
#include "json/json.hpp"
#include "memory/records.hpp"
#include "memory/store.hpp"
#include "runtime/cancellation_token.hpp"
#include "runtime/clock.hpp"
#include "support/shell_output.hpp"
#include "runtime/runtime.hpp"
#include "support/loopback_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::memory::testing {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

// An embeddings API on 127.0.0.1 speaking the OpenAI-compatible or the
// Gemini format. A text's vector is the one a test fixed with `set_vector`,
// else a bag of its words hashed into `dimensions` buckets (never all zero).
// Replies can be scripted: statuses for the next requests, or a status for
// every request holding a text with a marker.
class EmbeddingServer {
 public:
  enum class Api { openai, gemini };

  explicit EmbeddingServer(Api api = Api::openai)
      : api_(api), server_([this](const test::ServerRequest& request) { return answer(request); }) {}

  // The `api_base` to configure.
  std::string base_url() const { return server_.url("/v1"); }
  test::LoopbackServer& server() { return server_; }

  void set_dimensions(std::size_t dimensions) {
    std::lock_guard lock(mutex_);
    dimensions_ = dimensions;
  }
  void set_vector(const std::string& text, Embedding vector) {
    std::lock_guard lock(mutex_);
    fixed_[text] = std::move(vector);
  }
  // The next requests are answered with these statuses, in order; status 0
  // reads the request and never answers.
  void fail_next(std::vector<unsigned> statuses) {
    std::lock_guard lock(mutex_);
    scripted_.insert(scripted_.end(), statuses.begin(), statuses.end());
  }
  // Cancelled once a request that gets no answer (status 0) has come in: a
  // test abandons the call on it, knowing the request has left the client.
  runtime::CancellationToken unanswered_arrived() const { return unanswered_arrived_; }
  // Every request holding a text that contains `marker` gets `status`.
  void refuse_texts_containing(std::string marker, unsigned status) {
    std::lock_guard lock(mutex_);
    refusals_.emplace_back(std::move(marker), status);
  }
  void clear_refusals() {
    std::lock_guard lock(mutex_);
    refusals_.clear();
  }
  // Replaces the body of every successful answer (after it is built).
  void rewrite_answers(std::function<std::string(const Json& request, std::string body)> rewrite) {
    std::lock_guard lock(mutex_);
    rewrite_ = std::move(rewrite);
  }

  // The texts of every request, in arrival order.
  std::vector<std::vector<std::string>> batches() const {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  std::vector<std::size_t> batch_sizes() const {
    std::vector<std::size_t> sizes;
    for (const auto& batch : batches()) sizes.push_back(batch.size());
    return sizes;
  }
  void forget_requests() {
    std::lock_guard lock(mutex_);
    batches_.clear();
  }

  // The vector the server gives `text` by default.
  static Embedding hashed(std::string_view text, std::size_t dimensions) {
    Embedding vector(dimensions, 0.01f);
    std::string word;
    auto flush = [&] {
      if (word.empty()) return;
      vector[std::hash<std::string>{}(word) % dimensions] += 1.0f;
      word.clear();
    };
    for (char c : text) {
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        word += c;
      } else if (c >= 'A' && c <= 'Z') {
        word += static_cast<char>(c - 'A' + 'a');
      } else {
        flush();
      }
    }
    flush();
    return vector;
  }

 private:
  test::Reply answer(const test::ServerRequest& request) {
    std::lock_guard lock(mutex_);
    auto body = json::read_value(request.body);
    if (!body) return test::Reply::json(400, R"({"error":"bad json"})");
    std::vector<std::string> texts;
    if (api_ == Api::openai) {
      for (const auto& text : (*body)["input"]) texts.push_back(text.get<std::string>());
    } else {
      for (const auto& item : (*body)["requests"])
        texts.push_back(item["content"]["parts"][0]["text"].get<std::string>());
    }
    batches_.push_back(texts);

    if (!scripted_.empty()) {
      const unsigned status = scripted_.front();
      scripted_.erase(scripted_.begin());
      if (status == 0) {
        unanswered_arrived_.cancel();
        return test::Reply::no_answer();
      }
      test::Reply reply = test::Reply::json(status, R"({"error":"scripted"})");
      // A redirect that a client following it would obey.
      if (status >= 300 && status < 400) reply.header("Location", "/v1/embeddings");
      return reply;
    }
    for (const auto& [marker, status] : refusals_) {
      for (const auto& text : texts) {
        if (text.find(marker) != std::string::npos)
          return test::Reply::json(status, R"({"error":"refused"})");
      }
    }
    Json reply;
    if (api_ == Api::openai) {
      reply["object"] = "list";
      reply["data"] = Json::array();
      for (std::size_t i = 0; i < texts.size(); ++i)
        reply["data"].push_back(Json{{"object", "embedding"}, {"index", i}, {"embedding", vector_of(texts[i])}});
    } else {
      reply["embeddings"] = Json::array();
      for (const auto& text : texts) reply["embeddings"].push_back(Json{{"values", vector_of(text)}});
    }
    std::string text = json::write(reply);
    if (rewrite_) text = rewrite_(*body, std::move(text));
    return test::Reply::json(200, std::move(text));
  }

  Json vector_of(const std::string& text) const {
    auto fixed = fixed_.find(text);
    const Embedding vector = fixed != fixed_.end() ? fixed->second : hashed(text, dimensions_);
    Json values = Json::array();
    for (float v : vector) values.push_back(v);
    return values;
  }

  Api api_;
  runtime::CancellationToken unanswered_arrived_;
  mutable std::mutex mutex_;
  std::size_t dimensions_ = 8;
  std::map<std::string, Embedding> fixed_;
  std::vector<unsigned> scripted_;
  std::vector<std::pair<std::string, unsigned>> refusals_;
  std::function<std::string(const Json&, std::string)> rewrite_;
  std::vector<std::vector<std::string>> batches_;
  test::LoopbackServer server_;  // last: its thread stops before the rest goes
};

// Thrown by MemoryTest::open: Google Test fails the test with the message,
// where going on with no store would crash the whole suite.
struct StoreUnavailable : std::runtime_error {
  explicit StoreUnavailable(const std::string& reason)
      : std::runtime_error("the memory store did not open: " + reason +
                           (reason.find("sqlite-vec") != std::string::npos
                                ? " (install it: npm ci in third_party/npm)"
                                : "")) {}
};

class MemoryTest : public ::testing::Test {
 protected:
  MemoryTest() { env_.clear_proxies(); }

  // A configuration whose memory embeds through `server` with `model`.
  AppConfig config_for(const EmbeddingServer& server, std::string model = "m1",
                       ProviderKind kind = ProviderKind::OpenAiCompatible) const {
    AppConfig config;
    config.default_provider = "local";
    config.providers["local"] =
        ProviderConfig{.kind = kind, .api_base = server.base_url(), .default_model = "chat"};
    config.memory = MemoryConfig{.embedding_provider = "local", .embedding_model = std::move(model)};
    return config;
  }
  // A configuration with a `[memory]` table but no embedder.
  static AppConfig keyword_only_config() {
    AppConfig config;
    config.default_provider = "local";
    config.memory = MemoryConfig{};
    return config;
  }

  Result<std::shared_ptr<MemoryStore>> try_open(const AppConfig& config) {
    return MemoryStore::open(config, dir_.path(), environment());
  }
  // The store, or the test ends with the reason it did not open (such as
  // sqlite-vec missing: run `npm ci` in third_party/npm).
  std::shared_ptr<MemoryStore> open(const AppConfig& config) {
    auto store = try_open(config);
    if (!store) throw StoreUnavailable(store.error().display());
    return *store;
  }
  StoreEnvironment environment() {
    StoreEnvironment environment;
    environment.executor = runtime_.executor();
    environment.clock = clock_;
    return environment;
  }
  std::filesystem::path db_path() const { return dir_ / "memory.db"; }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  // What the sqlite3 command-line tool prints for `sql` on the store's file.
  std::string sqlite3_cli(const std::string& sql) const {
    const std::string command =
        "sqlite3 '" + db_path().string() + "' \"" + sql + "\" 2>&1";
    std::string output;
    tarnwick::test::run_shell(command, output);
    return output;
  }

  // The single integer `sql` yields, read under the store's lock.
  static std::int64_t scalar(const std::shared_ptr<MemoryStore>& store, const std::string& sql) {
    auto db = store->lock_connection();
    EXPECT_TRUE(db);
    auto statement = (*db)->prepare(sql);
    EXPECT_TRUE(statement) << statement.error().display();
    auto row = statement->step();
    EXPECT_TRUE(row && *row);
    auto value = statement->integer(0);
    EXPECT_TRUE(value) << value.error().display();
    return value ? *value : -1;
  }
  // Runs `sql` (no parameters) under the store's lock.
  static void execute(const std::shared_ptr<MemoryStore>& store, const std::string& sql) {
    auto db = store->lock_connection();
    ASSERT_TRUE(db);
    auto done = (*db)->execute_batch(sql.c_str());
    ASSERT_TRUE(done) << done.error().display();
  }
  // Adds notes without vectors in one transaction, ids in order; a test's
  // quick way to a large collection.
  static void add_notes(const std::shared_ptr<MemoryStore>& store,
                        const std::vector<std::string>& texts) {
    auto db = store->lock_connection();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->execute_batch("BEGIN"));
    for (const std::string& text : texts) {
      auto statement =
          (*db)->prepare("INSERT INTO memories (content, created_at) VALUES (?1, '2026-01-01T00:00:00+00:00')");
      ASSERT_TRUE(statement);
      ASSERT_TRUE(statement->bind(1, std::string_view(text)));
      ASSERT_TRUE(statement->run());
    }
    ASSERT_TRUE((*db)->execute_batch("COMMIT"));
  }

  test::ScopedEnv env_;
  runtime::Runtime runtime_{2};
  runtime::Clock clock_ = runtime::Clock::scaled(0.001);
  test::TempDir dir_;
};

}  // namespace tarnwick::memory::testing
