// The nearest-neighbour search from the in-memory copy of the vectors gives
// exactly what vec0's own KNN query gives, on random data, through edits,
// model changes and changes made behind the store's back.
#include "memory/vector_copy.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "memory/operations.hpp"
#include "memory/statements.hpp"
#include "memory/vector_index.hpp"
#include "memory_fixture.hpp"

namespace tarnwick::memory::testing {
namespace {

struct Hit {
  std::int64_t id;
  float score;
  bool operator==(const Hit&) const = default;
};

void PrintTo(const Hit& hit, std::ostream* out) { *out << fmt::format("#{} {:.9g}", hit.id, hit.score); }

class VectorCopyTest : public MemoryTest {
 protected:
  // Normal random vectors; every `repeat`-th one repeats an earlier one, so
  // that equal distances occur.
  static std::vector<Embedding> random_vectors(std::size_t count, std::size_t dimensions,
                                               unsigned seed, std::size_t repeat = 7) {
    std::mt19937 random(seed);
    std::normal_distribution<float> normal;
    std::vector<Embedding> vectors;
    for (std::size_t i = 0; i < count; ++i) {
      if (repeat != 0 && i >= repeat && i % repeat == 0) {
        vectors.push_back(vectors[random() % i]);
        continue;
      }
      Embedding vector(dimensions);
      for (float& v : vector) v = normal(random);
      vectors.push_back(std::move(vector));
    }
    return vectors;
  }

  // A store whose vector table has `dimensions`; notes and vectors written
  // behind its back, in one transaction, ids from 1.
  std::shared_ptr<MemoryStore> seeded(const std::vector<Embedding>& vectors,
                                      std::size_t dimensions) {
    auto store = open(keyword_only_config());
    EXPECT_TRUE(ensure_embedding_space(*store->connection(), "m", dimensions));
    write_behind(store, vectors);
    return store;
  }
  static void write_behind(const std::shared_ptr<MemoryStore>& store,
                           const std::vector<Embedding>& vectors) {
    auto db = store->lock_connection();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->execute_batch("BEGIN"));
    for (const Embedding& vector : vectors) {
      auto note = (*db)->prepare(
          "INSERT INTO memories (content, created_at) VALUES ('n', '2026-01-01T00:00:00+00:00')");
      ASSERT_TRUE(note && note->run());
      ASSERT_TRUE(insert_vector_row(**db, (*db)->last_insert_rowid(), vector));
    }
    ASSERT_TRUE((*db)->execute_batch("COMMIT"));
  }

  std::vector<Hit> nearest(const std::shared_ptr<MemoryStore>& store, VectorAccess access,
                           const Embedding& query, std::uint64_t k) {
    store->connection()->set_vector_access_for_testing(access);
    auto found = run(vector_search(store, "", query, k));
    store->connection()->set_vector_access_for_testing(VectorAccess::direct);
    EXPECT_TRUE(found) << found.error().display();
    std::vector<Hit> hits;
    if (found) {
      for (const MemoryHit& hit : found->hits) hits.push_back({hit.id, hit.score});
    }
    return hits;
  }

  // Both searches agree for every query and k, to the bit and in order.
  void expect_same(const std::shared_ptr<MemoryStore>& store, const std::vector<Embedding>& queries,
                   const std::string& label) {
    for (std::size_t q = 0; q < queries.size(); ++q) {
      for (std::uint64_t k : {1u, 5u, 20u, 4096u}) {
        const auto ours = nearest(store, VectorAccess::direct, queries[q], k);
        const auto vec0 = nearest(store, VectorAccess::through_vec0, queries[q], k);
        ASSERT_EQ(ours, vec0) << label << ", query " << q << ", k " << k;
      }
    }
  }

  // Random queries, stored vectors (distance 0, shared by their repeats) and
  // a stored vector scaled.
  static std::vector<Embedding> queries_for(const std::vector<Embedding>& stored,
                                            std::size_t dimensions, unsigned seed) {
    std::vector<Embedding> queries = random_vectors(3, dimensions, seed, 0);
    if (!stored.empty()) {
      queries.push_back(stored.front());
      queries.push_back(stored[stored.size() / 2]);
      Embedding scaled = stored.back();
      for (float& v : scaled) v *= 3.0f;
      queries.push_back(std::move(scaled));
    }
    return queries;
  }

  static std::uint64_t loads(const std::shared_ptr<MemoryStore>& store) {
    auto db = store->lock_connection();
    return db ? db->vectors().loads() : 0;
  }
};

// vec0 keeps 1024 vectors a chunk: sizes around one and two chunks.
TEST_F(VectorCopyTest, SameNeighboursAsVec0) {
  struct Case {
    std::size_t rows, dimensions;
  };
  const std::vector<Case> cases = {{0, 4},    {1, 4},    {9, 3},     {1023, 16},
                                   {1024, 5}, {1025, 37}, {2500, 12}};
  unsigned seed = 1;
  for (const Case& c : cases) {
    const std::string label = fmt::format("{} rows of {}", c.rows, c.dimensions);
    const auto vectors = random_vectors(c.rows, c.dimensions, ++seed);
    auto store = seeded(vectors, c.dimensions);
    expect_same(store, queries_for(vectors, c.dimensions, ++seed), label);
    store.reset();
    std::filesystem::remove(db_path());
  }
}

// Edits through the store keep the copy current without reading the table
// again; deleted slots that vec0 fills again keep their order among ties.
TEST_F(VectorCopyTest, EditsKeepTheCopyInStep) {
  constexpr std::size_t kDimensions = 6;
  const auto vectors = random_vectors(1100, kDimensions, 11);
  auto store = seeded(vectors, kDimensions);
  const auto queries = queries_for(vectors, kDimensions, 12);
  expect_same(store, queries, "seeded");
  ASSERT_EQ(loads(store), 1u);

  for (std::int64_t id : {1, 2, 500, 1024, 1025, 1099, 1100}) ASSERT_TRUE(*run(delete_memory(store, id)));
  expect_same(store, queries, "deleted");
  // New notes repeating stored vectors, some taking the freed slots.
  for (std::size_t i = 0; i < 12; ++i)
    ASSERT_TRUE(run(insert_memory(store, "again", vectors[i * 3])));
  expect_same(store, queries, "inserted");
  // Edited with a new vector, edited without one, a row replaced.
  ASSERT_TRUE(*run(update_memory(store, 7, "edited", vectors[0])));
  ASSERT_TRUE(*run(update_memory(store, 8, "edited", std::nullopt)));
  ASSERT_TRUE(run(index_memory_vector(store, {{9, vectors[0]}, {10, queries[0]}})));
  expect_same(store, queries, "edited");
  EXPECT_EQ(loads(store), 1u);  // every change above applied to the copy in place
  // A vector refused by vec0 (wrong length) rolls back and changes nothing.
  EXPECT_FALSE(run(insert_memory(store, "bad", Embedding(kDimensions + 1, 1.0f))));
  EXPECT_FALSE(run(update_memory(store, 11, "bad", Embedding(kDimensions - 1, 1.0f))));
  expect_same(store, queries, "refused");
  EXPECT_LE(loads(store), 2u);  // at most once more, after the rolled-back edits

  // Everything the copy now holds, read anew by a second store.
  const auto before = nearest(store, VectorAccess::direct, queries[3], 4096);
  store.reset();
  auto reopened = open(keyword_only_config());
  EXPECT_EQ(nearest(reopened, VectorAccess::direct, queries[3], 4096), before);
}

TEST_F(VectorCopyTest, ModelChangeAndChangesBehindTheStore) {
  auto first = random_vectors(40, 8, 21);
  auto store = seeded(first, 8);
  expect_same(store, queries_for(first, 8, 22), "first space");

  // A new space: the copy follows the rebuilt table.
  ASSERT_TRUE(ensure_embedding_space(*store->connection(), "m2", 5));
  EXPECT_TRUE(nearest(store, VectorAccess::direct, Embedding(5, 1.0f), 5).empty());
  auto second = random_vectors(30, 5, 23);
  ASSERT_TRUE(run(index_memory_vector(store, [&] {
    std::vector<std::pair<std::int64_t, Embedding>> pairs;
    for (std::size_t i = 0; i < second.size(); ++i) pairs.emplace_back(i + 1, second[i]);
    return pairs;
  }())));
  expect_same(store, queries_for(second, 5, 24), "second space");

  // Written on the store's connection without the store knowing.
  execute(store, "DELETE FROM vec_memories WHERE memory_id IN (2, 3)");
  expect_same(store, queries_for(second, 5, 25), "deleted behind");
  // Written by another connection to the same file.
  {
    auto other = open(keyword_only_config());
    write_behind(other, random_vectors(20, 5, 26));
  }
  expect_same(store, queries_for(second, 5, 27), "written by another store");
  EXPECT_EQ(nearest(store, VectorAccess::direct, Embedding(5, 1.0f), 100).size(), 48u);

  // vec0 checks the query's length; so does the copy.
  store->connection()->set_vector_access_for_testing(VectorAccess::direct);
  auto wrong = run(vector_search(store, "", Embedding(4, 1.0f), 5));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(),
            "Database error: Dimension mismatch for query vector for the \"embedding\" column. "
            "Expected 5 dimensions but received 4.");
}

// Where vec0 gives no usable answer: a vector of zeros has no direction (vec0
// returns a NULL distance), and k above 4096 (vec0 refuses it).
TEST_F(VectorCopyTest, ZeroVectorsAndLargeK) {
  auto vectors = random_vectors(4100, 3, 31, 0);
  vectors[10] = Embedding(3, 0.0f);
  auto store = seeded(vectors, 3);
  const Embedding query{1.0f, 0.5f, 0.25f};
  const auto all = nearest(store, VectorAccess::direct, query, 10'000);
  EXPECT_EQ(all.size(), 4099u);
  EXPECT_TRUE(std::ranges::none_of(all, [](const Hit& hit) { return hit.id == 11; }));
  EXPECT_TRUE(std::ranges::is_sorted(all, std::greater<>(), &Hit::score));
  EXPECT_TRUE(nearest(store, VectorAccess::direct, Embedding(3, 0.0f), 5).empty());
}

}  // namespace
}  // namespace tarnwick::memory::testing
