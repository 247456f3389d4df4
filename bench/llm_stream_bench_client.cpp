// Our side of llm_stream_bench: one streamed model call through the client the
// factory builds for a provider kind (retry wrapper included), with a listener
// draining the events, then the same summary line the peer scripts print:
//   {"text", "reasoning", "tool_calls": [{"id", "name", "arguments"}], "stop_reason"}
// where each text is "<bytes>:<FNV-1a 32 of the bytes, hex>".
//
// Usage: llm_stream_bench_client <kind> <base-url>
// (kind as config.toml writes it: openai, openai_compatible, anthropic, gemini)
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "llm/factory.hpp"
#include "json/writer.hpp"

namespace {

using namespace tarnwick;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::string digest(std::string_view text) {
  std::uint32_t hash = 0x811c9dc5;
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 0x01000193;
  }
  return fmt::format("{}:{:08x}", text.size(), hash);
}

// What a listener does with the events: looks at every byte once. It drains
// them as the agent's turn does (everything queued without suspending, from
// a plain function, then a wait), so that the two sides differ only in what
// the agent does with them.
// With TW_BENCH_EVENT_TIMES set (acp_stream_bench's delay figure), the
// monotonic time each delta "step{i} "/"word{i} " reached the listener is
// noted at index i of the kDeltaTimes times mapped from that file.
constexpr std::size_t kDeltaTimes = 50'000;
std::int64_t* delta_times = nullptr;

void map_delta_times() {
  const char* path = std::getenv("TW_BENCH_EVENT_TIMES");
  if (path == nullptr) return;
  const int fd = ::open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  void* mapped = ::mmap(nullptr, kDeltaTimes * sizeof(std::int64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (mapped != MAP_FAILED) delta_times = static_cast<std::int64_t*>(mapped);
}

void note_delta(std::string_view text) {
  const std::size_t at = text.find_first_of("0123456789");
  std::size_t index = 0;
  if (at == std::string_view::npos ||
      std::from_chars(text.data() + at, text.data() + text.size(), index).ec != std::errc() || index >= kDeltaTimes) {
    return;
  }
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  delta_times[index] = std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

void look(const llm::StreamEvent& event, std::size_t* bytes) {
  std::visit(
      [&](const auto& delta) {
        *bytes += delta.text.size();
        if (delta_times != nullptr) note_delta(delta.text);
      },
      event.value);
}

void look_at_queued(runtime::Receiver<llm::StreamEvent>& events, std::size_t* bytes) {
  while (auto event = events.try_recv()) look(*event, bytes);
}

asio::awaitable<void> listen(runtime::Receiver<llm::StreamEvent> events, std::size_t* bytes) {
  for (;;) {
    look_at_queued(events, bytes);
    auto event = co_await events.recv();
    if (!event) co_return;
    look(*event, bytes);
  }
}

asio::awaitable<Result<llm::LlmResponse>> call(std::shared_ptr<llm::LlmProvider> provider,
                                               std::size_t* bytes) {
  std::vector<Message> messages{Message{Role::user, {ContentBlock::Text{"Hi"}}}};
  llm::ChatRequest request = llm::ChatRequest::copy_of(messages);
  auto [sender, receiver] = runtime::unbounded_channel<llm::StreamEvent>();
  co_return co_await (provider->chat_stream(std::move(request), std::move(sender)) &&
                      listen(std::move(receiver), bytes));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || !provider_kind_from_name(argv[1])) {
    std::fprintf(stderr, "usage: llm_stream_bench_client <kind> <base-url>\n");
    return 2;
  }
  map_delta_times();
  asio::io_context io;
  llm::HttpClientMap clients(io.get_executor());
  ProviderSettings settings;
  settings.kind = *provider_kind_from_name(argv[1]);
  settings.name = argv[1];
  settings.api_base = argv[2];
  settings.api_key = "sk-bench";
  settings.model = "m";
  auto provider = llm::build_provider_client(settings, *clients.get(settings.timeout_secs));

  std::optional<Result<llm::LlmResponse>> result;
  std::size_t event_bytes = 0;
  asio::co_spawn(io, call(provider, &event_bytes),
                 [&](std::exception_ptr error, Result<llm::LlmResponse> r) {
                   if (error) std::rethrow_exception(error);
                   result = std::move(r);
                 });
  while (!result && io.run_one() > 0) {
  }
  if (!result || !*result) {
    std::fprintf(stderr, "call failed: %s\n",
                 result ? (*result).error().display().c_str() : "did not finish");
    return 1;
  }

  std::string text, reasoning;
  std::string out;
  json::Writer w(out, json::Style::compact);
  w.begin_object();
  std::vector<const ContentBlock::ToolUse*> calls;
  for (const ContentBlock& block : (*result)->message.content) {
    if (auto* t = std::get_if<ContentBlock::Text>(&block.value)) text += t->text;
    if (auto* t = std::get_if<ContentBlock::Thinking>(&block.value)) reasoning += t->thinking;
    if (auto* c = std::get_if<ContentBlock::ToolUse>(&block.value)) calls.push_back(c);
  }
  w.key("text");
  w.string(digest(text));
  w.key("reasoning");
  w.string(digest(reasoning));
  w.key("tool_calls");
  w.begin_array();
  for (const auto* c : calls) {
    w.begin_object();
    w.key("id");
    w.string(c->id);
    w.key("name");
    w.string(c->name);
    w.key("arguments");
    w.string(digest(c->arguments));
    w.end_object();
  }
  w.end_array();
  w.key("event_bytes");
  w.unsigned_integer(event_bytes);
  w.end_object();
  std::printf("%s\n", out.c_str());
  return 0;
}
