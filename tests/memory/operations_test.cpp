// The memory operations: changes of notes and their vectors, and the search
// that picks keyword or vector search.
#include "memory/operations.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

#include "memory/statements.hpp"
#include "memory/vector_index.hpp"
#include "memory_fixture.hpp"
#include "support/dead_ends.hpp"

namespace tarnwick::memory::testing {
namespace {

// Runs the insert, update, delete and search operations on a store and checks their results
// together with the rows they leave behind. A note and its vector live in separate tables: the
// vector table exists only after ensure_embedding_space, and a note may lack a vector, in which
// case vector search finds it by its words. Many tests open a store without an embedder and pass
// small vectors by hand, which keeps distances predictable; the others use a local embedding
// server. The helpers reduce hits to ids and flags, so that order and kind of match can be
// compared in one line.
class Operations : public MemoryTest {
 protected:
  static std::vector<std::int64_t> ids(const std::vector<MemoryHit>& hits) {
    std::vector<std::int64_t> out;
    for (const MemoryHit& hit : hits) out.push_back(hit.id);
    return out;
  }
  // True marks a hit found by its words, false one found by its vector.
  static std::vector<bool> keyword_flags(const std::vector<MemoryHit>& hits) {
    std::vector<bool> out;
    for (const MemoryHit& hit : hits) out.push_back(hit.keyword);
    return out;
  }
  std::int64_t count(const std::shared_ptr<MemoryStore>& store) {
    return static_cast<std::int64_t>(*run(count_memories(store)));
  }
};

// With no vector given, the operation must work without the vector table and must not create it.
TEST_F(Operations, InsertWithoutEmbedder) {
  auto store = open(keyword_only_config());
  // Taken before the insert, as a lower bound for the note's creation time.
  const UtcDateTime before = now_utc();
  auto note = run(insert_memory(store, "likes tea", std::nullopt));
  ASSERT_TRUE(note);
  EXPECT_EQ(note->id, 1);
  EXPECT_EQ(note->content, "likes tea");
  EXPECT_GE(note->created_at, before);
  EXPECT_EQ(count(store), 1);
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM sqlite_master WHERE name = 'vec_memories'"), 0);
  auto hits = run(keyword_search(store, "tea", 5));
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  // The time goes into the table as text and is parsed again by the search. Equality means that
  // nothing was lost on the way.
  EXPECT_EQ((*hits)[0].created_at, note->created_at);
}

// The table's width has to be fixed before a vector can be stored, so a vector that comes too
// early is an error and not silently dropped. The note is refused with it: the count stays 0.
TEST_F(Operations, VectorBeforeTheTableIsRefused) {
  auto store = open(keyword_only_config());
  auto note = run(insert_memory(store, "x", Embedding{1.0f}));
  ASSERT_FALSE(note);
  EXPECT_EQ(note.error().display(),
            "Database error: vector table not initialised; call ensure_embedding_space first");
  EXPECT_EQ(count(store), 0);
  ASSERT_TRUE(run(insert_memory(store, "x", std::nullopt)));
  // The update follows the same rule, although the note itself exists.
  EXPECT_FALSE(run(update_memory(store, 1, "y", Embedding{1.0f})));
}

// A note and its vector are written in one transaction. If the vector can't be stored, the note's
// row and its entry in the keyword index must go as well.
TEST_F(Operations, FailedVectorWriteRollsTheNoteBack) {
  auto store = open(keyword_only_config());
  ASSERT_TRUE(ensure_embedding_space(*store->connection(), "m", 2));
  // Three floats for a table of two: the vector row fails after the note's row.
  auto note = run(insert_memory(store, "x", Embedding{1.0f, 2.0f, 3.0f}));
  ASSERT_FALSE(note);
  EXPECT_EQ(note.error().kind(), CoreError::Kind::DatabaseError);
  EXPECT_EQ(count(store), 0);
  // The index is filled by a trigger on the note's row, so it has to be checked apart from the
  // count.
  EXPECT_TRUE(run(keyword_search(store, "x", 5))->empty());

  ASSERT_TRUE(run(insert_memory(store, "old text", Embedding{1.0f, 0.0f})));
  // One float for a table of two fails likewise. The old text stays searchable and a vector row is
  // still there.
  EXPECT_FALSE(run(update_memory(store, 1, "new text", Embedding{1.0f})));
  EXPECT_EQ(run(keyword_search(store, "old", 5))->size(), 1u);
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM vec_memories"), 1);
}

// A vector describes the text it was made from. An edit without a new vector therefore removes the
// old one, or searches would go on matching words the note no longer has.
TEST_F(Operations, UpdateKeepsCreationTimeAndDropsTheOldVector) {
  auto store = open(keyword_only_config());
  ASSERT_TRUE(ensure_embedding_space(*store->connection(), "m", 2));
  auto note = run(insert_memory(store, "before", Embedding{1.0f, 0.0f}));
  ASSERT_TRUE(note);

  // An unknown id is success with an empty optional, not an error.
  auto unknown = run(update_memory(store, 42, "nothing", std::nullopt));
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);

  auto edited = run(update_memory(store, note->id, "after", std::nullopt));
  ASSERT_TRUE(edited && *edited);
  EXPECT_EQ(**edited, (MemoryRecord{note->id, "after", note->created_at}));
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM vec_memories"), 0);
  // The query's word is in no note, so the count of unindexed notes doesn't depend on what
  // matched: the edited note now counts as one.
  auto found = run(vector_search(store, "zzz", {1.0f, 0.0f}, 5));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->unindexed, 1u);

  // The note has no vector row at this point, so the update has to add one and can't rely on
  // replacing one.
  ASSERT_TRUE(run(update_memory(store, note->id, "again", Embedding{0.0f, 1.0f})));
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM vec_memories"), 1);
}

// The update returns the whole record and has to read the creation time for it. When that text
// can't be parsed the change is undone, so the caller never gets an error for an edit that was
// kept.
TEST_F(Operations, UpdateWithAnUnreadableCreationTimeRollsBack) {
  auto store = open(keyword_only_config());
  ASSERT_TRUE(run(insert_memory(store, "before", std::nullopt)));
  execute(store, "UPDATE memories SET created_at = 'garbage'");
  auto edited = run(update_memory(store, 1, "after", std::nullopt));
  ASSERT_FALSE(edited);
  EXPECT_TRUE(edited.error().display().starts_with("Database error: invalid created_at timestamp: "));
  EXPECT_EQ(run(keyword_search(store, "before", 5))->size(), 1u);
}

// Deleting removes the vector with the note and tells whether there was a note. A leftover vector
// would be dangerous because ids are reused: it would then belong to an unrelated note.
TEST_F(Operations, DeleteAndIdReuse) {
  auto store = open(keyword_only_config());
  ASSERT_TRUE(ensure_embedding_space(*store->connection(), "m", 2));
  ASSERT_TRUE(run(insert_memory(store, "one", std::nullopt)));
  ASSERT_TRUE(run(insert_memory(store, "two", Embedding{1.0f, 1.0f})));
  EXPECT_FALSE(*run(delete_memory(store, 7)));
  EXPECT_TRUE(*run(delete_memory(store, 2)));
  EXPECT_FALSE(*run(delete_memory(store, 2)));
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM vec_memories"), 0);
  // The highest id comes back once its note is gone.
  EXPECT_EQ(run(insert_memory(store, "three", std::nullopt))->id, 2);
}

// Keyword hits among the unindexed notes take the first places, and vector hits fill what is left
// of the limit. A note without a vector could otherwise never be found here.
TEST_F(Operations, VectorSearchPutsUnindexedKeywordHitsFirst) {
  auto store = open(keyword_only_config());
  ASSERT_TRUE(ensure_embedding_space(*store->connection(), "m", 3));
  // Three indexed notes at known distances from the query, two unindexed
  // notes holding the query's word.
  ASSERT_TRUE(run(insert_memory(store, "far", Embedding{0.0f, 0.0f, 1.0f})));
  ASSERT_TRUE(run(insert_memory(store, "near", Embedding{1.0f, 0.1f, 0.0f})));
  ASSERT_TRUE(run(insert_memory(store, "middle", Embedding{1.0f, 1.0f, 0.0f})));
  ASSERT_TRUE(run(insert_memory(store, "garden plans", std::nullopt)));
  ASSERT_TRUE(run(insert_memory(store, "garden garden tools", std::nullopt)));
  // Against this query the cosine similarity is about 0.995 for "near", 0.707 for "middle" and 0
  // for "far", hence the order 2, 3, 1.
  const Embedding query{1.0f, 0.0f, 0.0f};

  auto five = run(vector_search(store, "garden", query, 5));
  ASSERT_TRUE(five);
  EXPECT_EQ(five->unindexed, 2u);
  // Note 5 has the word twice and ranks above note 4.
  EXPECT_EQ(ids(five->hits), (std::vector<std::int64_t>{5, 4, 2, 3, 1}));
  EXPECT_EQ(keyword_flags(five->hits), (std::vector<bool>{true, true, false, false, false}));
  // The score is 1 minus the cosine distance, so larger is better. For "near" it is 1 /
  // sqrt(1.01), about 0.995.
  EXPECT_NEAR(five->hits[2].score, 1.0f - (1.0f - 1.0f / std::sqrt(1.01f)), 1e-5);
  EXPECT_NEAR(five->hits[4].score, 0.0f, 1e-6);

  // Two keyword hits use up a limit of two, so the nearest vector is left out.
  auto two = run(vector_search(store, "garden", query, 2));
  EXPECT_EQ(ids(two->hits), (std::vector<std::int64_t>{5, 4}));
  auto none = run(vector_search(store, "garden", query, 0));
  EXPECT_TRUE(none->hits.empty());
}

// Before the vector table exists each note counts as unindexed, so the search falls back on the
// words alone and the query vector plays no part.
TEST_F(Operations, VectorSearchWithoutTheTableIsAKeywordSearch) {
  auto store = open(keyword_only_config());
  ASSERT_TRUE(run(insert_memory(store, "apple pie", std::nullopt)));
  ASSERT_TRUE(run(insert_memory(store, "pear", std::nullopt)));
  auto found = run(vector_search(store, "apple", {1.0f}, 5));
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(found->unindexed, 2u);
  EXPECT_EQ(ids(found->hits), (std::vector<std::int64_t>{1}));
}

// Reading vec0's tables directly does not change a row.
TEST_F(Operations, DirectAccessGivesTheRowsOfVec0) {
  EmbeddingServer server;
  auto store = open(config_for(server));
  std::vector<std::string> texts;
  // Each text holds "note" and its number, and each third one "coffee", such as "note 3 coffee".
  for (int i = 1; i <= 300; ++i) texts.push_back(fmt::format("note {} {}", i, i % 3 ? "tea" : "coffee"));
  add_notes(store, texts);
  ASSERT_TRUE(run(embed_texts(store, "tea")));  // 256 notes get vectors
  // Holes among the indexed notes, and notes deleted with their vectors.
  execute(store, "DELETE FROM vec_memories WHERE memory_id IN (5, 77, 256)");
  // Note 100 had a vector and note 290 had none, so both kinds of deletion are covered.
  ASSERT_TRUE(run(delete_memory(store, 100)));
  ASSERT_TRUE(run(delete_memory(store, 290)));

  struct Rows {
    std::vector<std::int64_t> listed, keyword;
    std::uint64_t unindexed;
    std::vector<std::int64_t> searched;
  };
  // Runs the same three reads with the given way of access. The test writes nothing between its
  // two runs, so a difference can only come from the access.
  auto rows_with = [&](VectorAccess access) {
    store->connection()->set_vector_access_for_testing(access);
    Rows rows;
    auto listed = list_memories(*store->connection(), 10);
    for (const MemoryRecord& note : *listed) rows.listed.push_back(note.id);
    rows.keyword = ids(*search_fts(store->connection(), "coffee note", 100, true));
    // Fifteen unindexed notes hold "coffee", the multiples of 3 from 258 to 300. That leaves 45 of
    // the 60 places to vector hits, so both parts are compared.
    auto found = run(vector_search(store, "coffee", EmbeddingServer::hashed("coffee", 8), 60));
    rows.unindexed = found->unindexed;
    rows.searched = ids(found->hits);
    return rows;
  };
  const Rows direct = rows_with(VectorAccess::direct);
  const Rows vec0 = rows_with(VectorAccess::through_vec0);
  EXPECT_EQ(direct.listed, vec0.listed);
  EXPECT_EQ(direct.keyword, vec0.keyword);
  EXPECT_EQ(direct.unindexed, vec0.unindexed);
  EXPECT_EQ(direct.searched, vec0.searched);
  // 44 never indexed, 3 vectors removed, one unindexed note deleted.
  EXPECT_EQ(direct.unindexed, 46u);
  // The 46 notes are 5, 77 and 256, whose vectors were removed, and 257 to 300 without 290. The
  // lowest id comes first.
  EXPECT_EQ(direct.listed.size(), 46u);
  EXPECT_EQ(direct.listed.front(), 5);
  // All of these contain "note", so a search limited to unindexed notes finds each of them.
  EXPECT_EQ(direct.keyword.size(), 46u);
}

// Covers the two cases that need no search at all, then a semantic one.
TEST_F(Operations, SearchMemoriesChoosesTheSearch) {
  EmbeddingServer server;
  auto store = open(config_for(server));
  ASSERT_TRUE(run(insert_memory(store, "likes green tea", run(try_embed(store, "likes green tea")))));
  ASSERT_TRUE(run(insert_memory(store, "tea time at five", std::nullopt)));

  // Clears what the embedding above sent, so that the empty list after the loop proves that a zero
  // limit or a blank query asks the provider for nothing.
  server.forget_requests();
  for (auto [query, limit] : {std::pair{"tea", 0u}, {" \t\n", 5u}}) {
    auto outcome = run(search_memories(store, query, limit));
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->hits.empty());
    EXPECT_EQ(outcome->unindexed, 0u);
  }
  EXPECT_TRUE(server.batches().empty());

  // Semantic: the unindexed note by keyword, then the nearest indexed ones;
  // the query's call indexed the unindexed note on its way.
  auto semantic = run(search_memories(store, "green tea", 5));
  ASSERT_TRUE(semantic);
  EXPECT_FALSE(semantic->semantic_unavailable);
  // Both notes contain "tea", yet both come back as vector hits: note 2 had received its vector
  // before the search looked for unindexed notes.
  EXPECT_EQ(semantic->unindexed, 0u);
  EXPECT_EQ(ids(semantic->hits), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(keyword_flags(semantic->hits), (std::vector<bool>{false, false}));
}

TEST_F(Operations, UnreachableEmbedderFallsBackToKeywords) {
  EmbeddingServer server;
  AppConfig config = config_for(server);
  config.providers["local"].api_base =
      "http://127.0.0.1:" + std::to_string(test::refused_port()) + "/v1";
  auto store = open(config);
  // With no provider to answer, the note goes in without a vector.
  ASSERT_TRUE(run(insert_memory(store, "likes tea", run(try_embed(store, "likes tea")))));
  auto outcome = run(search_memories(store, "tea", 5));
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->semantic_unavailable);
  // Stays 0 although the note has no vector. After the fallback, semantic_unavailable alone tells
  // the caller what kind of search this was.
  EXPECT_EQ(outcome->unindexed, 0u);
  EXPECT_EQ(ids(outcome->hits), (std::vector<std::int64_t>{1}));
  EXPECT_TRUE(outcome->hits[0].keyword);
}

}  // namespace
}  // namespace tarnwick::memory::testing
