// Reading a conversation's message file into records, three ways, side by side:
// our declared-record reader, simdjson's on-demand API (the practical upper
// bound) and nlohmann-json (parse to a document, then take the fields, as a
// typical C++ program would). Prints each one's throughput and the ratios.
//
// The input is made in memory: about 10 MB of JSON lines, one message per line,
// with text, thinking, tool-use and tool-result blocks, non-ASCII text, escapes
// and a few base64 images, written by our own writer.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "session/records.hpp"
#include "json/json.hpp"

namespace bench {

namespace json = tarnwick::json;

// The conversation records the store reads, so the benchmark measures the
// declarations the program uses.
using tarnwick::Message;
using tarnwick::Role;
using Block = tarnwick::ContentBlock;
using Text = Block::Text;
using Thinking = Block::Thinking;
using Image = Block::Image;
using ToolUse = Block::ToolUse;
using ToolResult = Block::ToolResult;

// ---- the input

std::string make_text(std::mt19937_64& rng, std::size_t length) {
  // The list mixes plain words with multi-byte UTF-8 and with quotes, backslashes, tabs and
  // newlines that JSON must escape, so the readers' unescaping paths are used. The last entry is
  // two adjacent literals because a hex escape takes every hex digit after it: joined, the "be" of
  // "ber" would become part of the escape.
  static const std::vector<std::string> words = {"the",
                                                 "agent",
                                                 "reads",
                                                 "a",
                                                 "file",
                                                 "and",
                                                 "answers",
                                                 "caf\xC3\xA9",
                                                 "na\xC3\xAFve",
                                                 "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
                                                 "\xF0\x9F\x98\x80",
                                                 "\"quoted\"",
                                                 "back\\slash",
                                                 "tab\there",
                                                 "line\nbreak",
                                                 "path/to/x.cpp",
                                                 "{\"k\": [1, 2]}",
                                                 "\xE2\x80\x94",
                                                 "function",
                                                 "returns",
                                                 "error",
                                                 "value",
                                                 "struct",
                                                 "std::vector<int>",
                                                 "0x1F",
                                                 "\xC3\xBC"
                                                 "ber"};
  std::string text;
  // Whole words are appended until the length is reached, so the result may run a few bytes over
  // but never cuts a UTF-8 sequence. A length of 0 gives an empty string.
  while (text.size() < length) {
    text += words[rng() % words.size()];
    text += (rng() % 12 == 0) ? ".\n" : " ";
  }
  return text;
}

std::string make_base64(std::mt19937_64& rng, std::size_t length) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string data(length, 'A');
  // The array also holds the literal's terminating null at index 64, so the modulus must stay at
  // 64 to keep it out of the data.
  for (auto& c : data) c = kAlphabet[rng() % 64];
  return data;
}

// Builds whole turns of three messages (user, assistant, tool) until their serialized size reaches
// the target, so the total can exceed it by part of a turn. A target of 0 gives no messages.
std::vector<Message> make_conversation(std::size_t target_bytes) {
  // The fixed seed gives the same sequence of draws on each run, which keeps results comparable
  // between runs.
  std::mt19937_64 rng(20240601);
  std::vector<Message> messages;
  std::size_t bytes = 0;
  for (std::size_t turn = 0; bytes < target_bytes; ++turn) {
    Message user{Role::user, {Text{make_text(rng, 200 + rng() % 600)}}};
    // Turns 7, 157, 307 and so on carry an image, so a few lines are far longer than the rest.
    if (turn % 150 == 7) user.content.push_back(Image{make_base64(rng, 120'000), "image/png"});
    // The same id goes into the tool use and its tool result, so it is copied into both and not
    // moved.
    std::string id = "call_" + std::to_string(turn);
    Message assistant{
        Role::assistant,
        {Thinking{make_text(rng, 300 + rng() % 500), "sig" + std::to_string(turn)},
         Text{make_text(rng, 400 + rng() % 800)},
         ToolUse{id, "read_file",
                 "{\"path\":\"src/file_" + std::to_string(turn) + ".cpp\",\"limit\":200}",
                 std::nullopt}}};
    Message tool{Role::tool,
                 {ToolResult{id, "read_file", make_text(rng, 1000 + rng() % 3000), turn % 9 == 0}}};
    // Looping over pointers lets each message be moved out below; a braced list of the messages
    // themselves would hold const copies.
    for (auto* m : {&user, &assistant, &tool}) {
      // The size must be taken before the move empties the message. The added 1 is the newline
      // that input() puts after each line.
      bytes += json::write(*m).value().size() + 1;
      messages.push_back(std::move(*m));
    }
  }
  return messages;
}

// Built on the first call and then shared: input() serializes these messages and main compares
// each reader's result with them. The target is 10 << 20 = 10,485,760 bytes.
const std::vector<Message>& conversation() {
  static const std::vector<Message> messages = make_conversation(10 << 20);
  return messages;
}

const std::string& input() {
  static const std::string text = [] {
    std::string out;
    for (const auto& m : conversation()) {
      // Newlines inside message text are escaped by the writer, so a raw newline occurs only
      // between records, which is what for_each_line splits on.
      json::write_to(out, m).value();
      out.push_back('\n');
    }
    return out;
  }();
  return text;
}

// Passes each line, without its newline, as a view into the text. "a\nb\n" gives "a" and "b" with
// no empty call at the end, and a last line without a newline is still passed on.
template <class Line>
void for_each_line(std::string_view text, Line&& line) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    line(text.substr(0, end));
    // Without this exit, npos + 1 would wrap to 0, remove nothing and repeat the last line
    // forever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// ---- the three readers

std::vector<Message> read_ours(std::string_view text) {
  // No reader reserves space, so the cost of growing the vector falls on all three alike.
  std::vector<Message> out;
  for_each_line(text,
                [&](std::string_view line) { out.push_back(json::read<Message>(line).value()); });
  return out;
}

// Shared by the nlohmann and simdjson readers. The keys view string literals, so a lookup
// allocates nothing, and an unknown role throws std::out_of_range.
Role role_from(std::string_view name) {
  static const std::map<std::string_view, Role> roles = {{"system", Role::system},
                                                         {"user", Role::user},
                                                         {"assistant", Role::assistant},
                                                         {"tool", Role::tool}};
  return roles.at(name);
}

std::vector<Message> read_nlohmann(std::string_view text) {
  using nlohmann::json;
  std::vector<Message> out;
  for_each_line(text, [&](std::string_view line) {
    // The document owns its strings, and the references taken below are valid only while it lives,
    // that is, for this line.
    const json j = json::parse(line);
    Message m;
    m.role = role_from(j.at("role").get_ref<const std::string&>());
    for (const json& b : j.at("content")) {
      const auto& type = b.at("type").get_ref<const std::string&>();
      // A missing key and an explicit null both give nullopt, while an empty string stays a
      // present value.
      auto optional_text = [&](const char* key) -> std::optional<std::string> {
        const auto it = b.find(key);
        if (it == b.end() || it->is_null()) return std::nullopt;
        return it->get<std::string>();
      };
      if (type == "text") {
        m.content.emplace_back(Text{b.at("text").get<std::string>()});
      } else if (type == "thinking") {
        m.content.emplace_back(
            Thinking{b.at("thinking").get<std::string>(), optional_text("signature")});
      } else if (type == "image") {
        m.content.emplace_back(
            Image{b.at("data").get<std::string>(), b.at("mime_type").get<std::string>()});
      } else if (type == "tool_use") {
        m.content.emplace_back(
            ToolUse{b.at("id").get<std::string>(), b.at("name").get<std::string>(),
                    b.at("arguments").get<std::string>(), optional_text("signature")});
      } else if (type == "tool_result") {
        // A missing flag reads as false; the end check must come first, before the iterator is
        // dereferenced.
        const auto it = b.find("is_error");
        m.content.emplace_back(ToolResult{
            b.at("tool_call_id").get<std::string>(), b.at("tool_name").get<std::string>(),
            b.at("content").get<std::string>(), it != b.end() && it->get<bool>()});
      } else {
        throw std::runtime_error("unknown block type");
      }
    }
    out.push_back(std::move(m));
  });
  return out;
}

std::vector<Message> read_simdjson(const simdjson::padded_string& text) {
  using namespace simdjson;
  ondemand::parser parser;
  // One thread, as the other two readers use; the ratios compare CPU time.
  parser.threaded = false;
  // The second argument is the batch size, 1,048,576 bytes, and each document must fit in one
  // batch. The longest lines here, with a 120,000-character image, fit easily; raise it if the
  // input gets larger messages.
  ondemand::document_stream stream = parser.iterate_many(text, 1 << 20).value();
  std::vector<Message> out;
  for (auto doc : stream) {
    ondemand::object object = doc.get_object().value();
    Message m;
    // Fields are taken in the order they arrive, so role and content may come either way round,
    // and other keys are passed over.
    for (auto field : object) {
      const std::string_view key = field.unescaped_key().value();
      if (key == "role") {
        m.role = role_from(field.value().get_string().value());
      } else if (key == "content") {
        for (auto element : field.value().get_array()) {
          ondemand::object b = element.get_object().value();
          // The lookup searches on from the current position and wraps round if needed, so asking
          // for fields in written order is cheapest. The copy is needed because the view points
          // into parser storage that later documents reuse.
          auto text = [&](const char* name) { return std::string(b[name].get_string().value()); };
          auto optional_text = [&](const char* name) -> std::optional<std::string> {
            auto value = b[name];
            // The missing-field test comes first so that null is asked only of a value that was
            // found.
            if (value.error() == NO_SUCH_FIELD || value.is_null()) return std::nullopt;
            return std::string(value.get_string().value());
          };
          const std::string_view type = b["type"].get_string().value();
          if (type == "text") {
            m.content.emplace_back(Text{text("text")});
          } else if (type == "thinking") {
            std::string thinking = text("thinking");
            m.content.emplace_back(Thinking{std::move(thinking), optional_text("signature")});
          } else if (type == "image") {
            std::string data = text("data");
            m.content.emplace_back(Image{std::move(data), text("mime_type")});
          } else if (type == "tool_use") {
            ToolUse use;
            use.id = text("id");
            use.name = text("name");
            use.arguments = text("arguments");
            use.signature = optional_text("signature");
            m.content.emplace_back(std::move(use));
          } else if (type == "tool_result") {
            ToolResult result;
            result.tool_call_id = text("tool_call_id");
            result.tool_name = text("tool_name");
            result.content = text("content");
            auto is_error = b["is_error"];
            // As in the nlohmann reader, an absent flag means false, and the boolean is read only
            // when the field exists.
            result.is_error = is_error.error() != NO_SUCH_FIELD && is_error.get_bool().value();
            m.content.emplace_back(std::move(result));
          } else {
            throw std::runtime_error("unknown block type");
          }
        }
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

// ---- benchmarks

void BM_Ours(benchmark::State& state) {
  // Fetched before the loop, so building the input is never timed.
  const std::string& text = input();
  // DoNotOptimize keeps the result from being discarded as unused. The returned vector dies within
  // the iteration, so freeing the records is timed too.
  for (auto _ : state) benchmark::DoNotOptimize(read_ours(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Simdjson(benchmark::State& state) {
  // simdjson reads past the end of its input and needs padding there; making this padded copy
  // outside the loop keeps it out of the measurement.
  const simdjson::padded_string text(input());
  for (auto _ : state) benchmark::DoNotOptimize(read_simdjson(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Nlohmann(benchmark::State& state) {
  const std::string& text = input();
  for (auto _ : state) benchmark::DoNotOptimize(read_nlohmann(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Results are stored under the registered names and main looks up these exact strings, so renaming
// a function or adding arguments to it drops the ratios.
BENCHMARK(BM_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Simdjson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Nlohmann)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's throughput for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Skips runs that would cause a division by zero or a meaningless rate.
      if (run.iterations == 0 || run.real_accumulated_time <= 0) continue;
      // The accumulated time covers all iterations: 100 passes in 2 s is 0.02 s per pass, and 10.5
      // MB at that pace is 525 MB/s.
      const double seconds_per_pass =
          run.real_accumulated_time / static_cast<double>(run.iterations);
      mb_per_second[run.benchmark_name()] =
          static_cast<double>(input().size()) / 1e6 / seconds_per_pass;
    }
  }
  std::map<std::string, double> mb_per_second;
};

}  // namespace bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already removed the flags the library knows, so whatever is left is an error.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // The three readers must agree before their speed means anything.
  const auto& expected = bench::conversation();
  const simdjson::padded_string padded(bench::input());
  // This check also builds the shared input before any benchmark starts.
  if (bench::read_ours(bench::input()) != expected ||
      bench::read_nlohmann(bench::input()) != expected ||
      bench::read_simdjson(padded) != expected) {
    std::fprintf(stderr, "the readers disagree on the input\n");
    return 1;
  }
  std::printf("input: %zu messages, %.1f MB\n", expected.size(),
              static_cast<double>(bench::input().size()) / 1e6);

  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto& rate = reporter.mb_per_second;
  for (const auto& [name, mbps] : rate) std::printf("%-14s %8.1f MB/s\n", name.c_str(), mbps);
  // A benchmark filter can leave some of the three out, and at() would throw on a missing name.
  if (rate.contains("BM_Ours") && rate.contains("BM_Nlohmann") && rate.contains("BM_Simdjson")) {
    std::printf("ours / nlohmann:  %.2fx (goal: above 1)\n",
                rate.at("BM_Ours") / rate.at("BM_Nlohmann"));
    // Here our rate is the divisor, so lower is better for us: 1500 against 600 MB/s prints 2.50x.
    // The goals are only printed and do not affect the exit code.
    std::printf("simdjson / ours:  %.2fx (goal: at most 4)\n",
                rate.at("BM_Simdjson") / rate.at("BM_Ours"));
  }
  return 0;
}
