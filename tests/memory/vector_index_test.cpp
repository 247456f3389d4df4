// The embedding space, the vector table and the backfill, against a
// loopback embeddings API.
#include "memory/vector_index.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "memory/operations.hpp"
#include "memory/statements.hpp"
#include "memory_fixture.hpp"

namespace tarnwick::memory::testing {
namespace {

// The helpers query the database itself, so a test checks what was stored and not just what an
// operation reported.
class VectorIndex : public MemoryTest {
 protected:
  std::int64_t vector_rows(const std::shared_ptr<MemoryStore>& store) {
    return scalar(store, "SELECT count(*) FROM vec_memories");
  }
  // Row ids start at 1, so the 0 that coalesce supplies when min() finds no row can only mean that
  // every note has a vector.
  std::int64_t lowest_unindexed(const std::shared_ptr<MemoryStore>& store) {
    return scalar(store,
                  "SELECT coalesce(min(id), 0) FROM memories WHERE id NOT IN "
                  "(SELECT memory_id FROM vec_memories)");
  }
  std::string meta(const std::shared_ptr<MemoryStore>& store, const char* key) {
    auto db = store->lock_connection();
    auto value = meta_get(**db, key);
    return value && *value ? **value : "<none>";
  }
  // Numbering starts at 1 to match row ids: added in order to an empty store, "note 600" becomes
  // the note with id 600.
  static std::vector<std::string> notes(std::size_t count, std::string_view prefix = "note") {
    std::vector<std::string> texts;
    for (std::size_t i = 1; i <= count; ++i) texts.push_back(fmt::format("{} {}", prefix, i));
    return texts;
  }
};

TEST_F(VectorIndex, FirstEmbeddingMakesTheSpace) {
  EmbeddingServer server;
  server.set_dimensions(12);
  auto store = open(config_for(server));
  // Opening the store makes no vector table, because the vector length is known only once the
  // provider has answered.
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM sqlite_master WHERE name = 'vec_memories'"), 0);
  auto vector = run(try_embed(store, "likes tea"));
  ASSERT_TRUE(vector);
  EXPECT_EQ(vector->size(), 12u);
  ASSERT_TRUE(run(insert_memory(store, "likes tea", vector)));
  EXPECT_EQ(meta(store, "model"), "m1");
  EXPECT_EQ(meta(store, "dimensions"), "12");
  EXPECT_EQ(vector_rows(store), 1);
}

TEST_F(VectorIndex, BackfillTakes256NotesPerCallOldestFirst) {
  EmbeddingServer server;
  auto store = open(config_for(server));
  add_notes(store, notes(600));
  // Each pair holds the rows indexed after a call and the lowest id still without a vector. Two
  // calls take 256 each, the third takes the remaining 600 - 512 = 88, and 0 then means that
  // nothing is left.
  const std::vector<std::pair<std::int64_t, std::int64_t>> expected = {{256, 257}, {512, 513}, {600, 0}};
  for (const auto& [rows, next] : expected) {
    // Forgetting in each round leaves only the third call's requests for the batch size check
    // after the loop.
    server.forget_requests();
    ASSERT_TRUE(run(embed_texts(store, "query")));
    EXPECT_EQ(vector_rows(store), rows);
    EXPECT_EQ(lowest_unindexed(store), next);
  }
  // The last call: the query, then 88 notes in requests of 64 and 24.
  EXPECT_EQ(server.batch_sizes(), (std::vector<std::size_t>{1, 64, 24}));
  // A note's vector is its own text's.
  auto db = store->lock_connection();
  auto statement = (*db)->prepare(
      "SELECT distance FROM vec_memories WHERE embedding MATCH ?1 AND k = 1");
  ASSERT_TRUE(statement);
  // The vector is computed the way the server does it, with the table's length of 8, so a nearest
  // distance of about 0 shows that the vector stored came from this text.
  ASSERT_TRUE(statement->bind_blob(1, encode_vector(EmbeddingServer::hashed("note 600", 8))));
  ASSERT_TRUE(*statement->step());
  EXPECT_NEAR(*statement->real(0), 0.0, 1e-6);
}

TEST_F(VectorIndex, ModelChangeRebuildsAndReembeds) {
  EmbeddingServer server;
  {
    auto store = open(config_for(server, "m1"));
    add_notes(store, notes(300));
    // One call indexes at most 256 notes, so 300 notes need two: 256, then 44.
    ASSERT_TRUE(run(embed_texts(store, "q")));
    ASSERT_TRUE(run(embed_texts(store, "q")));
    EXPECT_EQ(vector_rows(store), 300);
  }
  server.set_dimensions(16);
  auto store = open(config_for(server, "m2"));
  server.forget_requests();
  // Embedding the search query is what reveals the new model's 16 dimensions. The table is rebuilt
  // before the backfill, which then takes 256 of the 300 notes in four requests of 64 and leaves
  // 44 unindexed.
  auto outcome = run(search_memories(store, "note", 5));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(meta(store, "model"), "m2");
  EXPECT_EQ(meta(store, "dimensions"), "16");
  EXPECT_EQ(vector_rows(store), 256);  // the old vectors are gone, 256 new ones
  EXPECT_EQ(lowest_unindexed(store), 257);
  EXPECT_EQ(outcome->unindexed, 44u);
  EXPECT_EQ(server.batch_sizes(), (std::vector<std::size_t>{1, 64, 64, 64, 64}));
}

TEST_F(VectorIndex, RecordedSpaceDecidesARebuild) {
  EmbeddingServer server;
  auto store = open(config_for(server));
  struct Case {
    std::string name;
    std::string setup;  // SQL run before ensure_embedding_space("m1", 8)
    bool rebuilt;
  };
  // The recorded dimensions are compared as a number: "0008" and "+8" both read as 8, while "8x"
  // and "++8" do not parse and 18446744073709551616 is 2^64, one more than 64 bits hold. The model
  // name is compared with case, so "M1" differs from "m1".
  const std::vector<Case> cases = {
      {"same space", "", false},
      {"leading zero", "UPDATE meta SET value = '0008' WHERE key = 'dimensions'", false},
      {"plus sign", "UPDATE meta SET value = '+8' WHERE key = 'dimensions'", false},
      {"trailing letter", "UPDATE meta SET value = '8x' WHERE key = 'dimensions'", true},
      {"two signs", "UPDATE meta SET value = '++8' WHERE key = 'dimensions'", true},
      {"too large", "UPDATE meta SET value = '18446744073709551616' WHERE key = 'dimensions'", true},
      {"other model", "UPDATE meta SET value = 'M1' WHERE key = 'model'", true},
      {"table dropped", "DROP TABLE vec_memories", true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(ensure_embedding_space(*store->connection(), "m1", 8)) << c.name;
    // The marker row tells the outcomes apart: it survives when the space is kept and is gone when
    // the table is rebuilt, so a count of 0 means a rebuild.
    ASSERT_TRUE(run(insert_memory(store, "marker", EmbeddingServer::hashed("marker", 8))));
    if (!c.setup.empty()) execute(store, c.setup);
    ASSERT_TRUE(ensure_embedding_space(*store->connection(), "m1", 8)) << c.name;
    EXPECT_EQ(vector_rows(store) == 0, c.rebuilt) << c.name;
    if (c.rebuilt) {
      EXPECT_EQ(meta(store, "model"), "m1");
      EXPECT_EQ(meta(store, "dimensions"), "8");
    }
    // A kept space still holds its marker, so both tables are emptied to let the next case start
    // with no rows.
    execute(store, "DELETE FROM vec_memories; DELETE FROM memories;");
  }
}

TEST_F(VectorIndex, RefusedGroupIsTriedNoteByNote) {
  EmbeddingServer server;
  server.refuse_texts_containing("REJECT", 400);
  auto store = open(config_for(server));
  std::vector<std::string> texts = notes(70);
  // Indexes 2 and 40 become ids 3 and 41. Both fall in the first group of 64, so the second group
  // of 6 goes through whole.
  texts[2] = "REJECT me";
  texts[40] = "REJECT me too";
  add_notes(store, texts);

  server.forget_requests();
  ASSERT_TRUE(run(embed_texts(store, "query")));
  // The query; the first group refused, then its 64 notes one by one; the
  // last 6 in one request.
  std::vector<std::size_t> expected{1, 64};
  expected.insert(expected.end(), 64, 1);
  expected.push_back(6);
  EXPECT_EQ(server.batch_sizes(), expected);
  EXPECT_EQ(vector_rows(store), 68);
  // Only the two notes refused on their own are recorded, not the other 62 of the refused group,
  // which got their vectors one by one.
  EXPECT_EQ(store->embed_failures(), (std::unordered_set<std::int64_t>{3, 41}));

  // The refused notes are passed over from now on.
  server.forget_requests();
  ASSERT_TRUE(run(embed_texts(store, "query")));
  // Two notes still lack vectors, yet only the query is sent, because the recorded failures are
  // left out of the backfill.
  EXPECT_EQ(server.batch_sizes(), (std::vector<std::size_t>{1}));
}

TEST_F(VectorIndex, TransientFailureEndsTheBackfillUntilTheNextCall) {
  EmbeddingServer server;
  auto store = open(config_for(server));
  add_notes(store, notes(100));
  // The refusal matches the notes but not the text "query", so the caller still gets its vector
  // while the backfill fails.
  server.refuse_texts_containing("note", 503);
  auto vector = run(embed_texts(store, "query"));
  ASSERT_TRUE(vector) << vector.error().display();
  // The query, then the first group's three calls; the second group is not tried.
  EXPECT_EQ(server.batch_sizes(), (std::vector<std::size_t>{1, 64, 64, 64}));
  EXPECT_EQ(vector_rows(store), 0);
  // A 503 says nothing about the notes themselves. Recording them as failures would keep the next
  // call from trying them again.
  EXPECT_TRUE(store->embed_failures().empty());

  server.clear_refusals();
  server.forget_requests();
  ASSERT_TRUE(run(embed_texts(store, "query")));
  EXPECT_EQ(server.batch_sizes(), (std::vector<std::size_t>{1, 64, 36}));
  EXPECT_EQ(vector_rows(store), 100);
}

TEST_F(VectorIndex, IndexingReplacesANotesRow) {
  EmbeddingServer server;
  auto store = open(config_for(server));
  ASSERT_TRUE(run(index_memory_vector(store, {})));  // nothing, not even a table check
  ASSERT_TRUE(ensure_embedding_space(*store->connection(), "m1", 2));
  add_notes(store, {"a"});
  ASSERT_TRUE(run(index_memory_vector(store, {{1, {1.0f, 0.0f}}})));
  // The two vectors are at right angles, so the score near 1 below can only come from the second
  // one, and the count of 1 shows that the first was replaced and not kept beside it.
  ASSERT_TRUE(run(index_memory_vector(store, {{1, {0.0f, 1.0f}}})));
  EXPECT_EQ(vector_rows(store), 1);
  auto hits = run(vector_search(store, "zzz", {0.0f, 1.0f}, 1));
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->hits.size(), 1u);
  EXPECT_NEAR(hits->hits[0].score, 1.0f, 1e-6);
}

TEST_F(VectorIndex, EmptyAnswersFailAndChangeNothing) {
  EmbeddingServer server;
  auto store = open(config_for(server));
  // The answer is well-formed JSON with no entries, so the failure comes from comparing the number
  // of vectors with the number of inputs.
  server.rewrite_answers([](const Json&, std::string) { return std::string(R"({"data":[]})"); });
  auto none = run(embed_texts(store, "q"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "API error: embeddings provider returned 0 vectors for 1 inputs");

  // Here the count is right, one entry for one input, but the vector has length 0 and so gives no
  // usable dimension for a table.
  server.rewrite_answers([](const Json&, std::string) {
    return std::string(R"({"data":[{"index":0,"embedding":[]}]})");
  });
  auto empty = run(embed_texts(store, "q"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "API error: embeddings provider returned an empty vector");
  // Neither answer may leave a trace: a table or recorded model made from one would fix a space
  // that no real vector fits.
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM sqlite_master WHERE name = 'vec_memories'"), 0);
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM meta"), 0);
}

}  // namespace
}  // namespace tarnwick::memory::testing
