// VectorCopy: the vectors of `vec_memories` held in memory, for the
// nearest-neighbour search.
//
// vec0 answers a KNN query by a brute-force scan whose cosine loop is scalar:
// about 100 ms of CPU at 20,000 notes of 1,536 floats, plus copying every
// chunk out of the database. The copy keeps the same vectors in one dense
// matrix that an AVX2 scan reads in about 10 ms; it costs 4 bytes a float
// (118 MiB at 20,000 notes of 1,536 floats) plus about 60 bytes a note.
// Reading it whole takes about half a second at that size, once per store
// (the first search) and after changes made behind its back.
//
// `vec_memories` stays the stored truth; the copy follows it:
// - it is read whole from vec0's own tables (its chunks of vectors, their
//   validity bits and ids) the first time it is needed, and again whenever
//   the table may have changed behind it: another connection committed
//   (`PRAGMA data_version`), the schema changed (`PRAGMA schema_version`),
//   or this connection changed rows that no Edit accounted for
//   (`sqlite3_total_changes`), a rolled back change included;
// - every change this library makes to the table goes through an Edit, which
//   applies it to the copy once its transaction has committed, so that the
//   copy stays current without reading the table again.
//
// The search gives what vec0's `embedding MATCH ?1 AND k = ?2` gives: the k
// rows of least cosine distance, nearest first, and among equal distances
// vec0's own order (earlier chunk first, within a chunk the later slot
// first). The distances are vec0's to the bit: the same sums in the same
// order, eight rows at a time. A distance that is not a number (a vector of zeros) is left out, where vec0
// hands back a NULL distance that no reader can use. k has no upper bound
// (vec0 refuses k above 4096).
//
// Thread safety: none; the copy belongs to the store's connection and is
// used only under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "errors/core_error.hpp"
#include "memory/sqlite.hpp"

namespace tarnwick::memory {

struct Neighbour {
  std::int64_t id = 0;
  float distance = 0.0f;
};

class VectorCopy {
 public:
  // Rows stored side by side, element by element (see vector_copy.cpp).
  static constexpr std::size_t kLanes = 8;

  // What tells whether the table may have changed since the copy was made.
  struct Stamp {
    std::int64_t changes = -1;
    std::int64_t data_version = -1;
    std::int64_t schema_version = -1;
    bool operator==(const Stamp&) const = default;
  };

  // A change of `vec_memories` on the connection, started before its first
  // statement: record each row written or removed as it is, then call
  // `committed` once the transaction has committed. Dropped without
  // `committed`, it leaves the copy to be read anew.
  class Edit {
   public:
    // After insert_vector_row of `id`: reads where vec0 put the row (when it
    // cannot, the copy is read anew later; the write itself stands).
    void added(sqlite::Connection& db, std::int64_t id, std::span<const float> vector);
    // After delete_vector_row of `id`.
    void removed(std::int64_t id);
    // Applies the recorded changes when the copy was current before them and
    // no other connection committed meanwhile; otherwise the copy is read
    // anew when next needed.
    void committed(sqlite::Connection& db);

   private:
    friend class VectorCopy;
    struct Step {
      std::int64_t id;
      bool add;
      std::int64_t order;
      std::vector<float> vector;
    };
    explicit Edit(VectorCopy* copy) : copy_(copy) {}
    VectorCopy* copy_;
    bool in_step_ = false;  // the copy was current when the edit began
    Stamp before_;
    std::vector<Step> steps_;
  };

  // Blocking; the caller holds the connection lock.
  Edit begin_edit(sqlite::Connection& db);

  // Blocking. Makes the copy current (reading the table when it may have
  // changed) and gives the `k` nearest rows to `query`. No rows while the
  // table does not exist. DatabaseError "Dimension mismatch for query vector
  // for the \"embedding\" column. Expected {} dimensions but received {}."
  // (vec0's words) when the lengths differ; DatabaseError "vec_memories has
  // an unexpected layout" when vec0's tables are not as this version writes
  // them. Run it inside a transaction, so that what it reads and what the
  // caller reads next are one moment of the database.
  Result<std::vector<Neighbour>> nearest(sqlite::Connection& db, std::span<const float> query,
                                         std::size_t k);

  // Bytes held for the vectors and their bookkeeping.
  std::size_t resident_bytes() const;
  // How many times the copy was read whole from the table.
  std::uint64_t loads() const { return loads_; }

 private:
  Result<Stamp> stamp(sqlite::Connection& db) const;
  Result<void> reload(sqlite::Connection& db);
  void put(std::int64_t id, std::int64_t order, std::span<const float> vector);
  void erase(std::int64_t id);
  float* column(std::size_t entry);
  void write_column(std::size_t entry, const float* vector);

  bool current_ = false;
  std::uint64_t loads_ = 0;
  Stamp stamp_;
  std::size_t dimensions_ = 0;
  // One entry per row, in no particular order.
  std::vector<std::int64_t> ids_;
  std::vector<std::int64_t> order_;  // vec0's order among equal distances
  std::vector<float> norms_;         // the dot product of each vector with itself
  // Blocks of kLanes rows: element i of the block's rows at [i * kLanes],
  // unused lanes of the last block zero.
  std::vector<float> values_;
  std::unordered_map<std::int64_t, std::size_t> slots_;  // id -> entry
};

}  // namespace tarnwick::memory
