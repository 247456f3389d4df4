// A writer killed at random moments while it appends: every append that
// returned must survive, in order, and the session must keep loading.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "session/store.hpp"
#include "session/child.hpp"
#include "session/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::session {
namespace {

// Message `i` of the test; every fourth carries an image of up to 512 KiB, so
// that a kill often lands inside a write.
Message message_number(std::uint32_t i) {
  Message message = test::user_text("message " + std::to_string(i));
  if (i % 4 == 3) {
    const std::size_t size = (std::size_t{i} * 7919 % 512 + 1) * 1024;
    message.content.push_back(ContentBlock::Image{std::string(size, static_cast<char>('A' + i % 26)), "image/png"});
  }
  return message;
}

TEST(KilledWriter, KeepsEveryReturnedAppendInOrder) {
  test::TempDir dir;
  const Uuid id = Uuid::new_v4();
  ASSERT_TRUE(save_conversation(dir.path(), {test::meta_at(id, "2025-01-01T00:00:00Z"), {}}).has_value());

  const auto seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  int torn_rounds = 0;
  std::uint32_t stored = 0;
  for (int round = 0; round < 20; ++round) {
    const std::uint32_t first = stored;
    test::Child writer([&](int report) {
      for (std::uint32_t i = first;; ++i) {
        if (!append_message(dir.path(), id, message_number(i))) ::_exit(1);
        test::write_report(report, std::to_string(i) + "\n");
      }
    });

    // Collect reports until a random moment, then kill.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::microseconds(std::uniform_int_distribution<>(0, 40'000)(random));
    std::string reports;
    auto drain = [&](int timeout_ms) {
      pollfd fd{writer.report_fd(), POLLIN, 0};
      char buffer[4096];
      while (::poll(&fd, 1, timeout_ms) > 0) {
        const ssize_t n = ::read(writer.report_fd(), buffer, sizeof buffer);
        if (n <= 0) break;
        reports.append(buffer, static_cast<std::size_t>(n));
        if (timeout_ms != 0 && std::chrono::steady_clock::now() >= deadline) break;
      }
    };
    while (std::chrono::steady_clock::now() < deadline) drain(1);
    const int status = writer.stop(SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own, round " << round;
    drain(0);

    std::uint32_t confirmed = first;
    for (std::size_t pos = 0, end; (end = reports.find('\n', pos)) != std::string::npos; pos = end + 1) {
      const auto index = static_cast<std::uint32_t>(std::stoul(reports.substr(pos, end - pos)));
      ASSERT_EQ(index, confirmed) << "reports out of order";
      ++confirmed;
    }

    const std::string bytes = test::read_file(session_file_path(dir.path(), id, ".jsonl"));
    if (!bytes.empty() && bytes.back() != '\n') ++torn_rounds;
    auto loaded = load_conversation(dir.path(), id);
    ASSERT_TRUE(loaded.has_value()) << "round " << round << ": " << loaded.error().display();
    const std::vector<Message>& messages = loaded->messages;
    // The append in flight at the kill may or may not have landed whole.
    ASSERT_GE(messages.size(), confirmed) << "round " << round;
    ASSERT_LE(messages.size(), confirmed + 1) << "round " << round;
    for (std::uint32_t i = 0; i < messages.size(); ++i) {
      ASSERT_EQ(messages[i], message_number(i)) << "round " << round << ", message " << i;
    }
    stored = static_cast<std::uint32_t>(messages.size());
  }
  RecordProperty("torn_rounds", torn_rounds);
  std::printf("%d of 20 kills left a torn last line; %u messages stored\n", torn_rounds, stored);
}

// Two writers appending to one session without its lease break the policy the
// lease stands for; they may interleave their messages, but must not merge or
// cut each other's lines.
TEST(UnleasedAppenders, InterleaveWholeLinesOnly) {
  test::TempDir dir;
  const Uuid id = Uuid::new_v4();
  constexpr std::uint32_t kEach = 60;
  auto message_of = [](std::uint32_t writer, std::uint32_t i) {
    Message message = test::user_text("writer " + std::to_string(writer) + " message " + std::to_string(i));
    if (i % 2 == 1) message.content.push_back(ContentBlock::Image{std::string((i % 7 + 1) << 17, 'A'), "image/png"});
    return message;
  };
  std::vector<std::unique_ptr<test::Child>> writers;
  for (std::uint32_t w = 0; w < 2; ++w) {
    writers.push_back(std::make_unique<test::Child>([&, w](int) {
      for (std::uint32_t i = 0; i < kEach; ++i) {
        if (!append_message(dir.path(), id, message_of(w, i))) ::_exit(1);
      }
      ::_exit(0);
    }));
  }
  for (auto& writer : writers) {
    char byte;
    while (::read(writer->report_fd(), &byte, 1) > 0) {}
    const int status = writer->stop(SIGKILL);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed";
  }

  const std::string bytes = test::read_file(session_file_path(dir.path(), id, ".jsonl"));
  EXPECT_EQ(bytes.find('\0'), std::string::npos);
  auto messages = read_messages(dir.path(), id);
  ASSERT_TRUE(messages.has_value()) << messages.error().display();
  ASSERT_EQ(messages->size(), 2 * kEach);
  std::uint32_t next[2] = {0, 0};
  for (const Message& message : *messages) {
    const std::uint32_t w = message == message_of(0, next[0]) ? 0 : 1;
    ASSERT_EQ(message, message_of(w, next[w])) << "a line that no writer wrote";
    ++next[w];
  }
}

}  // namespace
}  // namespace tarnwick::session
