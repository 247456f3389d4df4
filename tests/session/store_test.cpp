/*
 * Checks the conversation store against real files, where a session is a .json header and a .jsonl
 * file with one message per line, both named after the session's id. The tests place files raw or
 * through the store, call it, and read the bytes back, which pins both the returned value and what
 * is left on disk. Saving may extend the stored messages but not replace them, appending first
 * mends a last line that was cut short, and listing passes over entries it cannot use. The closing
 * test drives platform::replace_file directly, with the fixed temporary name.
 */
#include "session/store.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "json/json.hpp"
#include "session/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::session {
namespace {

using test::read_file;
using test::user_text;
using test::write_file;
using Kind = CoreError::Kind;

// Each test runs on a fixture object of its own and so on its own directory, while the id is the
// same constant throughout. The expected error texts spell that id out, so changing it here means
// changing them too.
class Store : public ::testing::Test {
 protected:
  std::filesystem::path header() const { return session_file_path(dir.path(), id, ".json"); }
  std::filesystem::path lines() const { return session_file_path(dir.path(), id, ".jsonl"); }
  // The exact bytes the store writes for a message, its JSON and one line feed, so whole files can
  // be compared as concatenated lines.
  std::string line(const Message& message) const { return message.to_json_line().value() + "\n"; }
  // Goes around the store: no new stamp, no title, no message file. The file name comes from the
  // meta's own id and not from the fixture's, so headers of other sessions can be placed as well.
  void write_header(const ConversationMeta& meta) const {
    write_file(session_file_path(dir.path(), meta.id, ".json"), ConversationEnvelope{meta}.to_json().value());
  }
  // Parses the header file alone, so it works whatever state the message file is in.
  ConversationMeta stored_meta() const { return ConversationEnvelope::from_json(read_file(header())).value().meta; }
  // Returns the conversation as it was passed in; the header on disk has a newer updated_at and
  // perhaps a title. The check is an EXPECT because a fatal ASSERT can stand only in a function
  // that returns void.
  Conversation create(std::vector<Message> messages = {}) const {
    Conversation conversation{test::meta_at(id, "2025-01-01T00:00:00Z"), std::move(messages)};
    EXPECT_TRUE(save_conversation(dir.path(), conversation).has_value());
    return conversation;
  }

  test::TempDir dir;
  Uuid id = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
};

TEST_F(Store, SaveThenLoadGivesTheConversationBackWithATitle) {
  const Conversation saved = create(test::golden_messages());
  EXPECT_EQ(read_file(lines()), test::golden("messages.jsonl"));
  const Conversation loaded = load_conversation(dir.path(), id).value();
  EXPECT_EQ(loaded.messages, saved.messages);
  // The title comes from the text of the first user message. Quotes, multi-byte characters and
  // control characters all have to survive being escaped into the header and parsed again.
  EXPECT_EQ(loaded.meta.title, "Quote \" backslash \\ slash / \xC3\xA9 \xE4\xB8\xAD \b\f\n\r\t\x01\x1F");
  EXPECT_GT(loaded.meta.updated_at, saved.meta.updated_at);
  EXPECT_FALSE(saved.meta.title.has_value()) << "the caller's conversation is not changed";
}

TEST_F(Store, AHeaderWithoutMessagesLoadsEmptyAndSavesAnEmptyMessageFile) {
  // With a header but no message file, loading gives an empty conversation and no error; the save
  // that follows creates the file.
  write_header(test::meta_at(id, "2025-01-01T00:00:00Z"));
  const Conversation loaded = load_conversation(dir.path(), id).value();
  EXPECT_TRUE(loaded.messages.empty());
  ASSERT_TRUE(save_conversation(dir.path(), loaded).has_value());
  EXPECT_EQ(read_file(lines()), "");
}

TEST_F(Store, LoadingFailuresNameTheirKind) {
  auto missing = load_conversation(dir.path(), id);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(Kind::NotFound));
  EXPECT_EQ(missing.error().display(),
            "Conversation 67e55044-10b1-426f-9247-bb680e5fe0c8 not found at " + header().native());

  // The first case below takes the two closing braces off this text, adds one more key and puts
  // the braces back. The result is well formed but for the byte 0xFF, so the failure must come
  // from the UTF-8 check and not from the JSON parser.
  const std::string valid = ConversationEnvelope{test::meta_at(id, "2025-01-01T00:00:00Z")}.to_json().value();
  struct Case {
    std::string_view what;
    std::string header;
    std::string lines;
    Kind kind;
  };
  const Case cases[] = {
      {"header not UTF-8", valid.substr(0, valid.size() - 2) + ",\"x\":\"\xFF\"}}", "", Kind::IoError},
      {"header not an envelope", "{\"meta\":{}}", "", Kind::JsonError},
      {"bad message line", valid, "{}\n" + line(user_text("a")), Kind::JsonError},
  };
  for (const Case& c : cases) {
    write_file(header(), c.header);
    write_file(lines(), c.lines);
    auto loaded = load_conversation(dir.path(), id);
    ASSERT_FALSE(loaded.has_value()) << c.what;
    EXPECT_TRUE(loaded.error().is(c.kind)) << c.what << ": " << loaded.error().display();
  }
}

TEST_F(Store, ReadingSkipsBlankLinesAndATornLastLineOnly) {
  const std::string a = line(user_text("a"));
  const std::string b = line(test::assistant_text("b"));
  struct Case {
    std::string_view what;
    std::string file;
    std::size_t messages;  // or, when no messages can be read:
    // Kind::Other stands for success here, and the loop below branches on it; a case that sets
    // another kind leaves the message count unused.
    Kind error = Kind::Other;
  };
  // A last line that does not parse is dropped as torn, even if blank lines follow it. Bad UTF-8
  // is forgiven more narrowly: only in a last line that has no line feed, since a line feed shows
  // that the line was written to its end. The bytes E3 80 80 are the ideographic space, which
  // counts as blank like a space or a tab.
  const Case cases[] = {
      {"blank lines anywhere", "\n  \n" + a + "\t\r\n\xE3\x80\x80\n" + b + "   ", 2},
      {"CRLF line ends", a.substr(0, a.size() - 1) + "\r\n" + b, 2},
      {"torn last line", a + b.substr(0, 20), 1},
      {"torn last line, then blank lines", a + b.substr(0, 20) + "\n \n", 1},
      {"last line without its line feed", a + b.substr(0, b.size() - 1), 2},
      {"bad middle line", a + "{\"role\":\n" + b, 0, Kind::JsonError},
      {"bad UTF-8 in a middle line", a + "{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"\xFF\"}]}\n" + b,
       0, Kind::IoError},
      {"bad UTF-8 in a torn last line", a + "{\"role\":\"\xC3", 1},
      {"bad UTF-8 in a last line with its line feed", a + "{\"role\":\"\xC3\n", 0, Kind::IoError},
      {"bad UTF-8 before a torn last line", "\xFF\n" + a + "{\"role\":\"\xC3", 0, Kind::IoError},
      {"bad UTF-8 in a blank line", a + "\xFF\n", 0, Kind::IoError},
  };
  for (const Case& c : cases) {
    write_file(lines(), c.file);
    auto messages = read_messages(dir.path(), id);
    if (c.error == Kind::Other) {
      ASSERT_TRUE(messages.has_value()) << c.what << ": " << messages.error().display();
      EXPECT_EQ(messages->size(), c.messages) << c.what;
    } else {
      ASSERT_FALSE(messages.has_value()) << c.what;
      EXPECT_TRUE(messages.error().is(c.error)) << c.what << ": " << messages.error().display();
    }
  }
  write_file(lines(), a + "{\"role\":\n" + b);
  EXPECT_EQ(read_messages(dir.path(), id).error().display(), "JSON error: EOF while parsing a value at line 1 column 8");
  // No message file at all reads as no messages, not as NotFound.
  std::filesystem::remove(lines());
  EXPECT_TRUE(read_messages(dir.path(), id).value().empty());
}

TEST_F(Store, ALastLineCutInsideACharacterIsTheTornLine) {
  const std::string a = line(user_text("a"));
  // Holds characters of two, three, four and two bytes, so the cuts below fall at each possible
  // place inside a multi-byte character.
  const std::string b = line(test::assistant_text("\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80 \xC3\xBC"));
  // Every cut of b, through each byte of each multi-byte character; the last
  // cut leaves b whole without its line feed.
  for (std::size_t cut = 1; cut < b.size(); ++cut) {
    write_file(lines(), a + b.substr(0, cut));
    // With cut at b.size() - 1 just the line feed is missing and b still counts, giving 2
    // messages; a shorter cut leaves 1.
    const std::size_t whole = cut == b.size() - 1 ? 2 : 1;
    auto messages = read_messages(dir.path(), id);
    ASSERT_TRUE(messages.has_value()) << "cut " << cut << ": " << messages.error().display();
    EXPECT_EQ(messages->size(), whole) << "cut " << cut;
    ASSERT_TRUE(append_message(dir.path(), id, user_text("c")).has_value()) << "cut " << cut;
    // The append drops a torn b but keeps a whole one, so the count grows by exactly one from what
    // was readable: 1 to 2 for a torn line, 2 to 3 for the last cut.
    EXPECT_EQ(read_messages(dir.path(), id).value().size(), whole + 1) << "cut " << cut;
  }
}

TEST_F(Store, TextThatIsNotUtf8IsComparedAsItWasWritten) {
  // JSON text cannot hold the byte 0xFF, so the file gets U+FFFD (EF BF BD) in its place, while
  // the conversation in memory keeps the raw byte. Comparing the two directly would make the next
  // save of an untouched conversation look like a divergence.
  Conversation conversation = create({user_text("bad \xFF byte")});
  conversation.messages.push_back(test::assistant_text("b"));
  auto saved = save_conversation(dir.path(), conversation);
  ASSERT_TRUE(saved.has_value()) << saved.error().display();
  EXPECT_EQ(load_conversation(dir.path(), id).value().messages[0], user_text("bad \xEF\xBF\xBD byte"));

  // One letter more than the text that was saved. The replacement character must match its raw
  // byte, but a real difference beside it still has to be refused.
  write_file(lines(), line(user_text("bad \xEF\xBF\xBD bytes")));
  EXPECT_TRUE(save_conversation(dir.path(), conversation).error().is(Kind::HistoryDiverged));
}

TEST_F(Store, SavingAfterATornLineDropsItAndKeepsTheRest) {
  create();
  // Replaces the empty message file that create() made with one whole line and a fragment.
  write_file(lines(), line(user_text("a")) + "{\"role\":\"assis");
  Conversation loaded = load_conversation(dir.path(), id).value();
  ASSERT_EQ(loaded.messages.size(), 1u);
  loaded.messages.push_back(test::assistant_text("b"));
  // The fragment is no stored message, so the save does not count it as history that the
  // conversation lacks, and the new line takes its place.
  ASSERT_TRUE(save_conversation(dir.path(), loaded).has_value());
  EXPECT_EQ(read_file(lines()), line(user_text("a")) + line(test::assistant_text("b")));
}

TEST_F(Store, SavingOverMessagesItDoesNotHoldIsRefused) {
  const Message result_ok{Role::tool, {ContentBlock::ToolResult{"c", "t", "r", false}}};
  const Message result_failed{Role::tool, {ContentBlock::ToolResult{"c", "t", "r", true}}};
  Conversation conversation = create({user_text("a"), result_ok});
  const std::string header_before = read_file(header());
  const std::string lines_before = read_file(lines());

  // The stored messages must be the beginning of the ones being saved. The third case is longer
  // than the stored two and still fails, because its first text has a trailing space: a greater
  // length alone is not enough.
  const std::vector<std::vector<Message>> diverged = {
      {user_text("a")},                                   // fewer than stored
      {user_text("a"), result_failed},                    // differs in is_error only
      {user_text("a "), result_ok, user_text("c")},       // differs in a text
  };
  for (const auto& messages : diverged) {
    conversation.messages = messages;
    auto saved = save_conversation(dir.path(), conversation);
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().is(Kind::HistoryDiverged));
    EXPECT_EQ(saved.error().display(),
              "conversation 67e55044-10b1-426f-9247-bb680e5fe0c8 was modified by another process since it was loaded");
  }
  // Compared after all three refusals. An updated_at or a title written before the divergence was
  // found would show up here.
  EXPECT_EQ(read_file(header()), header_before);
  EXPECT_EQ(read_file(lines()), lines_before);
}

TEST_F(Store, SavingTwiceRewritesTheSameMessagesAndMovesTheStamp) {
  const Conversation conversation = create({user_text("a")});
  const std::string lines_before = read_file(lines());
  const UtcDateTime first = stored_meta().updated_at;
  // The conversation passed again still has its updated_at from 2025-01-01, older than the stored
  // one. That is no divergence, since the check is about messages.
  ASSERT_TRUE(save_conversation(dir.path(), conversation).has_value());
  EXPECT_EQ(read_file(lines()), lines_before);
  EXPECT_GT(stored_meta().updated_at, first);
}

TEST_F(Store, OnlyTheFirstUserMessageTitlesASave) {
  using B = ContentBlock;
  // The first user message is an image and has no text to make a title from. The search stops
  // there: "later" has text but is the second user message.
  create({{Role::user, {B::Image{"AA==", "image/png"}}}, test::assistant_text("x"), user_text("later")});
  EXPECT_FALSE(stored_meta().title.has_value());
}

TEST_F(Store, WritingTheHeaderStampsACopy) {
  ConversationMeta meta = test::meta_at(id, "2020-01-01T00:00:00Z");
  // Taken before the write, so the stored stamp cannot be older; it may be equal if the clock has
  // not moved on.
  const UtcDateTime before = now_utc();
  ASSERT_TRUE(write_conversation_envelope(dir.path(), meta).has_value());
  EXPECT_EQ(meta.updated_at, test::at("2020-01-01T00:00:00Z"));
  EXPECT_GE(stored_meta().updated_at, before);
  EXPECT_EQ(stored_meta().created_at, meta.created_at);

  // The byte 0xC0 occurs in no valid UTF-8, while a POSIX path may contain it. The path cannot be
  // written as JSON text, so the write has to fail.
  meta.cwd = std::filesystem::path("/work/\xC0");
  // Removed first, so that the check at the end can tell whether the failed write made a header.
  std::filesystem::remove(header());
  auto written = write_conversation_envelope(dir.path(), meta);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().display(), "JSON error: path contains invalid UTF-8 characters");
  EXPECT_FALSE(std::filesystem::exists(header()));
}

TEST_F(Store, AppendingRefreshesTheHeaderFromItsOwnFile) {
  // append_message is given an id and no meta, so it reads the header back from its file, updates
  // the stamp and, if there is none yet, the title, and writes it again. "Fix it" sets the title
  // and "Other" leaves it alone.
  create();
  const UtcDateTime saved = stored_meta().updated_at;
  ASSERT_TRUE(append_message(dir.path(), id, test::assistant_text("hi")).has_value());
  EXPECT_FALSE(stored_meta().title.has_value()) << "an assistant message never sets the title";
  ASSERT_TRUE(append_message(dir.path(), id, user_text("Fix it")).has_value());
  ASSERT_TRUE(append_message(dir.path(), id, user_text("Other")).has_value());
  EXPECT_EQ(stored_meta().title, "Fix it");
  EXPECT_GT(stored_meta().updated_at, saved);
  EXPECT_EQ(read_file(lines()), line(test::assistant_text("hi")) + line(user_text("Fix it")) + line(user_text("Other")));
}

TEST_F(Store, AppendingWithoutAReadableHeaderStillAppends) {
  // A missing or broken header does not stop the message from being recorded. The append neither
  // makes up a header where there is none nor overwrites one it cannot parse.
  ASSERT_TRUE(append_message(dir.path(), id, user_text("a")).has_value());
  EXPECT_FALSE(std::filesystem::exists(header()));
  write_file(header(), "{ not a header");
  ASSERT_TRUE(append_message(dir.path(), id, user_text("b")).has_value());
  EXPECT_EQ(read_file(header()), "{ not a header");
  EXPECT_EQ(read_file(lines()), line(user_text("a")) + line(user_text("b")));
}

// A crash mid-append leaves a last line without its line feed; the next
// append must not write onto it.
TEST_F(Store, AppendingMendsALastLineLeftWithoutItsLineFeed) {
  const std::string a = line(user_text("a"));
  const std::string b = line(test::assistant_text("b"));
  const std::string c = line(user_text("c"));
  // The message text alone is 3 << 20 = 3145728 bytes and the cut is made 5 bytes short of that,
  // so it falls inside the text. Finding where this line begins means looking back over several
  // MiB.
  const std::string long_torn = line(user_text(std::string(3 << 20, 'x'))).substr(0, (3 << 20) - 5);
  struct Case {
    std::string_view what;
    std::string file;
    std::string after;  // the file after appending c
  };
  // What follows the last line feed is cut off if it is a fragment and kept if it is a complete
  // message, which then just gets its line feed. A complete line ending in a carriage return keeps
  // that byte and becomes a CRLF line.
  const Case cases[] = {
      {"torn line after a complete one", a + b.substr(0, 17), a + c},
      {"torn line alone", b.substr(0, 5), c},
      {"torn line of several MiB", a + long_torn, a + c},
      {"bad UTF-8 in the torn line", a + "{\"role\":\"\xE2\x82", a + c},
      {"complete line without its line feed", a + b.substr(0, b.size() - 1), a + b + c},
      {"complete line in CRLF form", a + b.substr(0, b.size() - 1) + "\r", a + b.substr(0, b.size() - 1) + "\r\n" + c},
      {"nothing to mend", a, a + c},
      {"empty file", "", c},
  };
  for (const Case& k : cases) {
    write_file(lines(), k.file);
    ASSERT_TRUE(append_message(dir.path(), id, user_text("c")).has_value()) << k.what;
    EXPECT_EQ(read_file(lines()), k.after) << k.what;
    // A second append runs on the mended file, where there should be nothing left to mend.
    ASSERT_TRUE(append_message(dir.path(), id, user_text("d")).has_value()) << k.what;
    EXPECT_TRUE(read_messages(dir.path(), id).has_value()) << k.what << ": the session keeps loading";
  }
}

TEST_F(Store, ListingTakesValidHeadersOnly) {
  const Uuid other = *Uuid::parse("00000000-0000-4000-8000-000000000002");
  write_header(test::meta_at(id, "2025-01-01T00:00:00Z"));
  // The name is right and the content is not, so this one is rejected by parsing.
  write_file(dir / (other.to_string() + ".json"), "not json");
  write_file(dir / (id.to_string() + ".jsonl"), line(user_text("a")));
  // This file and the next hold a valid header, so it is their names that must keep them out.
  // Taking the .json.tmp file would list the same session twice.
  write_file(dir / (id.to_string() + ".json.tmp"), read_file(header()));
  write_file(dir / ".json", read_file(header()));
  write_file(dir / (id.to_string() + ".lock"), "{}");
  const auto metas = list_conversations(dir.path()).value();
  ASSERT_EQ(metas.size(), 1u);
  EXPECT_EQ(metas[0].id, id);
}

TEST_F(Store, AnEntryThatCannotBeReadIsSkippedAndNamedOnceTheOthersAreListed) {
  const Uuid other = *Uuid::parse("00000000-0000-4000-8000-000000000002");
  write_header(test::meta_at(id, "2025-01-01T00:00:00Z"));
  write_header(test::meta_at(other, "2025-02-01T00:00:00Z"));
  struct Case {
    std::string_view what;
    std::function<void(const std::filesystem::path& bad)> place;
    std::string reason;  // as standard error gives it
  };
  const Case cases[] = {
      {"header not UTF-8", [&](const auto& bad) { write_file(bad, "\"\xFF\""); }, "stream did not contain valid UTF-8"},
      {"directory", [&](const auto& bad) { std::filesystem::create_directory(bad); }, "Is a directory"},
      {"dangling link", [&](const auto& bad) { std::filesystem::create_symlink(dir / "gone", bad); },
       "No such file or directory"},
      // Opened to be read, a FIFO would wait for a writer for ever.
      {"fifo", [&](const auto& bad) { ASSERT_EQ(::mkfifo(bad.c_str(), 0600), 0); }, "not a regular file"},
      // A header under a name that is no session id could not be loaded or
      // deleted by the id it would be listed under.
      {"not named after an id", [&](const auto& bad) { write_file(bad, read_file(header())); },
       "not named after a session id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A path of its own: each is named once per run.
    const std::filesystem::path bad =
        dir / ((c.reason.starts_with("not named") ? "notes" : Uuid::new_v4().to_string()) + ".json");
    c.place(bad);
    // The first listing reports the entry on standard error and the next two stay silent, but each
    // of the three still returns both good sessions.
    for (int listing = 0; listing < 3; ++listing) {
      ::testing::internal::CaptureStderr();
      auto listed = list_conversations(dir.path());
      const std::string said = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(listed.has_value()) << listed.error().display();
      ASSERT_EQ(listed->size(), 2u);
      EXPECT_EQ((*listed)[0].id, other);
      EXPECT_EQ((*listed)[1].id, id);
      if (listing > 0) {
        EXPECT_EQ(said, "") << "named again by listing " << listing;
        continue;
      }
      EXPECT_TRUE(said.starts_with("session listing: skipped " + bad.native() + ": ")) << said;
      EXPECT_NE(said.find(c.reason), std::string::npos) << said;
      // One line feed means one report, for this entry alone.
      EXPECT_EQ(std::ranges::count(said, '\n'), 1) << said;
    }
    // Cleared away so that the next case has a single bad entry in the directory.
    std::filesystem::remove(bad);
  }

  // A message file of the wrong kind is refused at once too.
  ASSERT_EQ(::mkfifo(lines().c_str(), 0600), 0);
  auto messages = read_messages(dir.path(), id);
  ASSERT_FALSE(messages.has_value());
  EXPECT_EQ(messages.error().display(), "IO error: read " + lines().native() + ": not a regular file");

  // A directory that does not exist is an error, not an empty list.
  auto missing = list_conversations(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(Kind::IoError));
}

// A header copied by hand under another session's name says the id of the
// one it was copied from; the file's name is what the session is known by.
TEST_F(Store, ASessionIsListedLoadedAndWrittenUnderItsFileName) {
  create({user_text("a")});
  const Uuid copy = *Uuid::parse("00000000-0000-4000-8000-000000000003");
  // Just the header is copied. The copy has no message file, so after the append below it holds
  // one message and not the original's "a" as well.
  write_file(session_file_path(dir.path(), copy, ".json"), read_file(header()));
  const std::vector<ConversationMeta> metas = list_conversations(dir.path()).value();
  std::vector<Uuid> listed;
  for (const ConversationMeta& meta : metas) listed.push_back(meta.id);
  // Both headers have the same stamp, so their order in the listing is not fixed; sorting by id
  // makes them comparable.
  std::ranges::sort(listed);
  EXPECT_EQ(listed, (std::vector<Uuid>{copy, id}));

  EXPECT_EQ(load_conversation(dir.path(), copy).value().meta.id, copy);
  const std::string original = read_file(header());
  ASSERT_TRUE(append_message(dir.path(), copy, user_text("b")));
  EXPECT_EQ(read_file(header()), original) << "the copy's append rewrote the original's header";
  EXPECT_EQ(load_conversation(dir.path(), copy).value().messages.size(), 1u);
  ASSERT_TRUE(delete_conversation(dir.path(), copy));
  EXPECT_EQ(list_conversations(dir.path()).value().size(), 1u);
}

TEST_F(Store, ListingIsNewestFirstAndKeepsEnumerationOrderForTies) {
  const UtcDateTime january = test::at("2025-01-01T00:00:00Z");
  const UtcDateTime february = test::at("2025-02-01T00:00:00Z");
  // Two stamps only, so most headers tie; the newest a nanosecond later.
  std::map<Uuid, UtcDateTime> stamps;
  // Gives 15 headers for each month. The map hands them out sorted by id, so they are written in
  // an order that need not be the one the directory is read in.
  for (int i = 0; i < 30; ++i) stamps[Uuid::new_v4()] = i % 2 == 0 ? january : february;
  const Uuid newest = Uuid::new_v4();
  stamps[newest] = test::at("2025-02-01T00:00:00.000000001Z");
  for (const auto& [each, stamp] : stamps) {
    ConversationMeta meta;
    meta.id = each;
    meta.created_at = meta.updated_at = stamp;
    write_header(meta);
  }

  // The order for ties is whatever readdir gives, so the test reads the directory itself. Nothing
  // may be added or removed between this and the listing, or the two orders could differ.
  std::vector<Uuid> enumeration;
  DIR* stream = ::opendir(dir.path().c_str());
  while (const dirent* entry = ::readdir(stream)) {
    // A UUID's text form is 36 characters long, so this cuts off the .json ending; "." and ".." do
    // not parse and fall out.
    if (auto parsed = Uuid::parse(std::string_view(entry->d_name).substr(0, 36))) enumeration.push_back(*parsed);
  }
  ::closedir(stream);
  std::vector<Uuid> expected = {newest};
  // Newest first, then the February headers, then the January ones, each group in directory order.
  // The newest one's stamp equals neither month, being a nanosecond past February's, so it is not
  // added a second time.
  for (const UtcDateTime& stamp : {february, january}) {
    for (const Uuid& each : enumeration) {
      if (stamps[each] == stamp) expected.push_back(each);
    }
  }
  std::vector<Uuid> listed;
  const std::vector<ConversationMeta> metas = list_conversations(dir.path()).value();
  for (const ConversationMeta& meta : metas) listed.push_back(meta.id);
  EXPECT_EQ(listed, expected);
}

TEST_F(Store, DeletingRemovesTheSessionsFiles) {
  const auto lease = session_file_path(dir.path(), id, ".lock");
  auto missing = delete_conversation(dir.path(), id);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "Conversation 67e55044-10b1-426f-9247-bb680e5fe0c8 not found");

  create({user_text("a")});
  write_file(lease, "{}");
  ASSERT_TRUE(delete_conversation(dir.path(), id).has_value());
  // The header, the message file and the lock file must all be gone.
  EXPECT_TRUE(test::names_in(dir.path()).empty());

  // A header that cannot be removed stops the deletion before the other files.
  std::filesystem::create_directories(header() / "inside");
  write_file(lines(), "");
  auto blocked = delete_conversation(dir.path(), id);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().is(Kind::IoError));
  // The messages survive because the header is removed first and its failure ends the deletion.
  EXPECT_TRUE(std::filesystem::exists(lines()));
}

TEST(ReplaceFile, UsesTheFixedTemporaryNameAndRemovesItOnFailure) {
  constexpr platform::Replacement kStoreFile{.temporary = platform::TempName::Fixed};
  test::TempDir dir;
  ASSERT_TRUE(platform::replace_file(dir / "h.json", "one", kStoreFile).has_value());
  // The second call reuses the same temporary name, so the first must have left it free.
  ASSERT_TRUE(platform::replace_file(dir / "h.json", "two", kStoreFile).has_value());
  EXPECT_EQ(read_file(dir / "h.json"), "two");
  EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{"h.json"});

  // A file cannot be renamed over a directory that is not empty, so this replacement fails at its
  // target. The names checked below show that the temporary file is gone.
  std::filesystem::create_directories(dir / "d.json" / "inside");
  auto blocked = platform::replace_file(dir / "d.json", "three", kStoreFile);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().is(Kind::IoError));
  EXPECT_EQ(test::names_in(dir.path()), (std::vector<std::string>{"d.json", "h.json"}));
}

}  // namespace
}  // namespace tarnwick::session
