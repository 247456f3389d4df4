#include "memory/vector_copy.hpp"

#include <fmt/format.h>
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "errors/try.hpp"

namespace tarnwick::memory {
namespace {

// vec0 sums every product of a row in element order, in floats, then takes
// 1 - dot / (sqrt(|q|^2) sqrt(|v|^2)) in doubles, rounded to a float. The copy
// does exactly the same arithmetic, so its distances are vec0's to the bit and
// equal distances tie as they do in vec0. The speed comes from running eight
// rows side by side instead (one row per lane, `kLanes` rows a block).

// |v|^2 as vec0 sums it. (Out of line: inlined into a caller that holds it
// across a call, the sum went through memory on every step.)
[[gnu::noinline]] float squared_norm(std::span<const float> vector) {
  float sum = 0.0f;
  for (float x : vector) sum += x * x;
  return sum;
}

float cosine_distance(float product, float query_norm, float row_norm) {
  return static_cast<float>(1.0 - static_cast<double>(product) /
                                      (std::sqrt(static_cast<double>(query_norm)) *
                                       std::sqrt(static_cast<double>(row_norm))));
}

// The dot products of `query` with every row of `blocks` blocks, into `out`
// (kLanes per block). A block holds element i of its rows at [i * kLanes].
void block_products_scalar(const float* query, const float* values, std::size_t dimensions,
                           std::size_t blocks, float* out) {
  for (std::size_t b = 0; b < blocks; ++b) {
    const float* block = values + b * dimensions * VectorCopy::kLanes;
    for (std::size_t lane = 0; lane < VectorCopy::kLanes; ++lane) {
      float sum = 0.0f;
      for (std::size_t i = 0; i < dimensions; ++i) sum += query[i] * block[i * VectorCopy::kLanes + lane];
      out[b * VectorCopy::kLanes + lane] = sum;
    }
  }
}

// Four blocks at a time, so that four chains of additions overlap. Separate
// multiply and add (no FMA): the rounding of each step is vec0's.
__attribute__((target("avx2"))) void block_products_avx2(const float* query, const float* values,
                                                         std::size_t dimensions,
                                                         std::size_t blocks, float* out) {
  static_assert(VectorCopy::kLanes == 8);
  const std::size_t stride = dimensions * 8;
  std::size_t b = 0;
  for (; b + 4 <= blocks; b += 4) {
    const float* p0 = values + b * stride;
    const float* p1 = p0 + stride;
    const float* p2 = p1 + stride;
    const float* p3 = p2 + stride;
    __m256 s0 = _mm256_setzero_ps();
    __m256 s1 = _mm256_setzero_ps();
    __m256 s2 = _mm256_setzero_ps();
    __m256 s3 = _mm256_setzero_ps();
    for (std::size_t i = 0; i < dimensions; ++i) {
      const __m256 q = _mm256_broadcast_ss(query + i);
      s0 = _mm256_add_ps(s0, _mm256_mul_ps(q, _mm256_loadu_ps(p0 + i * 8)));
      s1 = _mm256_add_ps(s1, _mm256_mul_ps(q, _mm256_loadu_ps(p1 + i * 8)));
      s2 = _mm256_add_ps(s2, _mm256_mul_ps(q, _mm256_loadu_ps(p2 + i * 8)));
      s3 = _mm256_add_ps(s3, _mm256_mul_ps(q, _mm256_loadu_ps(p3 + i * 8)));
    }
    _mm256_storeu_ps(out + b * 8, s0);
    _mm256_storeu_ps(out + b * 8 + 8, s1);
    _mm256_storeu_ps(out + b * 8 + 16, s2);
    _mm256_storeu_ps(out + b * 8 + 24, s3);
  }
  for (; b < blocks; ++b) {
    const float* p = values + b * stride;
    __m256 s = _mm256_setzero_ps();
    for (std::size_t i = 0; i < dimensions; ++i)
      s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_broadcast_ss(query + i), _mm256_loadu_ps(p + i * 8)));
    _mm256_storeu_ps(out + b * 8, s);
  }
}

using BlockProducts = void (*)(const float*, const float*, std::size_t, std::size_t, float*);

BlockProducts block_products() {
  static const BlockProducts function =
      __builtin_cpu_supports("avx2") ? block_products_avx2 : block_products_scalar;
  return function;
}

// vec0 fills its chunks slot by slot and scans them in order; among equal
// distances the earlier chunk comes first and, within a chunk, the later slot.
std::int64_t tie_order(std::int64_t chunk, std::int64_t slot) {
  return chunk * (std::int64_t{1} << 32) + (0xFFFFFFFFLL - slot);
}

CoreError unexpected_layout() {
  return CoreError::database_error("vec_memories has an unexpected layout");
}

Result<std::int64_t> single_integer(sqlite::Connection& db, std::string_view sql) {
  auto statement = db.prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(CoreError::database_error("Query returned no rows"));
  return statement->integer(0);
}

// N of "FLOAT[N]" in the table's CREATE statement; nullopt without the table.
Result<std::optional<std::size_t>> declared_dimensions(sqlite::Connection& db) {
  auto statement = db.prepare(
      "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'vec_memories'");
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::size_t>();
  auto sql = statement->text(0);
  if (!sql) return std::unexpected(std::move(sql.error()));
  std::string lower = *sql;
  std::ranges::transform(lower, lower.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  const std::size_t open = lower.find("float[");
  if (open == std::string::npos) return std::unexpected(unexpected_layout());
  std::size_t dimensions = 0;
  std::size_t i = open + 6;
  for (; i < lower.size() && lower[i] >= '0' && lower[i] <= '9'; ++i) {
    dimensions = dimensions * 10 + static_cast<std::size_t>(lower[i] - '0');
    if (dimensions > (std::size_t{1} << 24)) return std::unexpected(unexpected_layout());
  }
  if (i == open + 6 || i >= lower.size() || lower[i] != ']' || dimensions == 0)
    return std::unexpected(unexpected_layout());
  return std::optional<std::size_t>(dimensions);
}

template <typename T>
T read_little_endian(const std::byte* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof value);
  if constexpr (std::endian::native == std::endian::big) {
    if constexpr (std::is_same_v<T, float>) {
      return std::bit_cast<float>(std::byteswap(std::bit_cast<std::uint32_t>(value)));
    } else {
      return std::byteswap(value);
    }
  }
  return value;
}

}  // namespace

// ---- Edit

void VectorCopy::Edit::added(sqlite::Connection& db, std::int64_t id,
                             std::span<const float> vector) {
  if (!in_step_) return;
  auto statement =
      db.prepare("SELECT chunk_id, chunk_offset FROM vec_memories_rowids WHERE rowid = ?1");
  auto found = [&]() -> std::optional<std::int64_t> {
    if (!statement || !statement->bind(1, id)) return std::nullopt;
    auto row = statement->step();
    if (!row || !*row) return std::nullopt;
    auto chunk = statement->integer(0);
    auto slot = statement->integer(1);
    if (!chunk || !slot) return std::nullopt;
    return tie_order(*chunk, *slot);
  }();
  // A place we cannot read: the copy is read anew, the write itself stands.
  if (!found) {
    in_step_ = false;
    return;
  }
  steps_.push_back(Step{id, true, *found, std::vector<float>(vector.begin(), vector.end())});
}

void VectorCopy::Edit::removed(std::int64_t id) {
  if (in_step_) steps_.push_back(Step{id, false, 0, {}});
}

void VectorCopy::Edit::committed(sqlite::Connection& db) {
  if (!in_step_) {
    copy_->current_ = false;
    return;
  }
  auto now = copy_->stamp(db);
  if (!now || now->data_version != before_.data_version ||
      now->schema_version != before_.schema_version) {
    copy_->current_ = false;
    return;
  }
  for (const Step& step : steps_) {
    if (step.add) {
      copy_->put(step.id, step.order, step.vector);
    } else {
      copy_->erase(step.id);
    }
  }
  copy_->stamp_ = *now;
}

// ---- VectorCopy

Result<VectorCopy::Stamp> VectorCopy::stamp(sqlite::Connection& db) const {
  Stamp now;
  now.changes = db.total_changes();
  auto data_version = single_integer(db, "PRAGMA data_version");
  if (!data_version) return std::unexpected(std::move(data_version.error()));
  now.data_version = *data_version;
  auto schema_version = single_integer(db, "PRAGMA schema_version");
  if (!schema_version) return std::unexpected(std::move(schema_version.error()));
  now.schema_version = *schema_version;
  return now;
}

VectorCopy::Edit VectorCopy::begin_edit(sqlite::Connection& db) {
  Edit edit(this);
  if (!current_) return edit;
  auto now = stamp(db);
  if (!now || *now != stamp_) return edit;
  edit.in_step_ = dimensions_ > 0;
  edit.before_ = *now;
  return edit;
}

void VectorCopy::put(std::int64_t id, std::int64_t order, std::span<const float> vector) {
  if (vector.size() != dimensions_) {  // vec0 refused it; nothing was written
    return;
  }
  const float norm = squared_norm(vector);
  std::size_t entry = 0;
  if (auto slot = slots_.find(id); slot != slots_.end()) {
    entry = slot->second;
    order_[entry] = order;
    norms_[entry] = norm;
  } else {
    entry = ids_.size();
    if (entry % kLanes == 0) values_.resize(values_.size() + dimensions_ * kLanes, 0.0f);
    slots_.emplace(id, entry);
    ids_.push_back(id);
    order_.push_back(order);
    norms_.push_back(norm);
  }
  write_column(entry, vector.data());
}

float* VectorCopy::column(std::size_t entry) {
  return values_.data() + (entry / kLanes) * dimensions_ * kLanes + entry % kLanes;
}

void VectorCopy::write_column(std::size_t entry, const float* vector) {
  float* out = column(entry);
  for (std::size_t i = 0; i < dimensions_; ++i) out[i * kLanes] = vector[i];
}

void VectorCopy::erase(std::int64_t id) {
  auto slot = slots_.find(id);
  if (slot == slots_.end()) return;
  const std::size_t i = slot->second;
  const std::size_t last = ids_.size() - 1;
  slots_.erase(slot);
  const float* moved = column(last);
  if (i != last) {
    // The last entry fills the hole: the matrix stays dense.
    ids_[i] = ids_[last];
    order_[i] = order_[last];
    norms_[i] = norms_[last];
    float* out = column(i);
    for (std::size_t d = 0; d < dimensions_; ++d) out[d * kLanes] = moved[d * kLanes];
    slots_[ids_[i]] = i;
  }
  float* cleared = column(last);
  for (std::size_t d = 0; d < dimensions_; ++d) cleared[d * kLanes] = 0.0f;
  ids_.pop_back();
  order_.pop_back();
  norms_.pop_back();
  if (last % kLanes == 0) values_.resize(last / kLanes * dimensions_ * kLanes);
}

Result<void> VectorCopy::reload(sqlite::Connection& db) {
  current_ = false;
  ++loads_;
  ids_.clear();
  order_.clear();
  norms_.clear();
  slots_.clear();
  // Give the old matrix back before the new one is filled.
  std::vector<float>().swap(values_);
  dimensions_ = 0;

  auto now = stamp(db);
  if (!now) return std::unexpected(std::move(now.error()));
  auto dimensions = declared_dimensions(db);
  if (!dimensions) return std::unexpected(std::move(dimensions.error()));
  if (*dimensions) {
    dimensions_ = **dimensions;
    auto rows = single_integer(db, "SELECT count(*) FROM vec_memories_rowids");
    if (!rows) return std::unexpected(std::move(rows.error()));
    // Room for a chunk's worth of new notes: the next remember does not move
    // the whole matrix.
    const auto count = static_cast<std::size_t>(std::max<std::int64_t>(*rows, 0)) + 1024;
    ids_.reserve(count);
    order_.reserve(count);
    norms_.reserve(count);
    values_.reserve((count + kLanes - 1) / kLanes * kLanes * dimensions_);
    slots_.reserve(count);

    auto statement = db.prepare(
        "SELECT c.chunk_id, c.size, c.validity, c.rowids, v.vectors\n"
        "FROM vec_memories_chunks c\n"
        "JOIN vec_memories_vector_chunks00 v ON v.rowid = c.chunk_id");
    if (!statement) return std::unexpected(std::move(statement.error()));
    // In any order (each row's place among ties is its own chunk and slot):
    // sorting would copy every 6 MiB chunk through a temporary B-tree.
    const std::size_t row_bytes = dimensions_ * sizeof(float);
    std::vector<float> vector(dimensions_);
    for (;;) {
      auto row = statement->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      auto chunk = statement->integer(0);
      if (!chunk) return std::unexpected(std::move(chunk.error()));
      auto size = statement->integer(1);
      if (!size) return std::unexpected(std::move(size.error()));
      auto validity = statement->blob(2);
      if (!validity) return std::unexpected(std::move(validity.error()));
      auto ids = statement->blob(3);
      if (!ids) return std::unexpected(std::move(ids.error()));
      auto vectors = statement->blob(4);
      if (!vectors) return std::unexpected(std::move(vectors.error()));
      const auto slots = static_cast<std::size_t>(std::max<std::int64_t>(*size, 0));
      if (validity->size() * 8 < slots || ids->size() < slots * sizeof(std::int64_t) ||
          vectors->size() < slots * row_bytes) {
        return std::unexpected(unexpected_layout());
      }
      for (std::size_t slot = 0; slot < slots; ++slot) {
        const auto bits = std::to_integer<unsigned>((*validity)[slot / 8]);
        if (((bits >> (slot % 8)) & 1u) == 0) continue;
        const auto id = read_little_endian<std::int64_t>(ids->data() + slot * sizeof(std::int64_t));
        const std::byte* bytes = vectors->data() + slot * row_bytes;
        if constexpr (std::endian::native == std::endian::little) {
          std::memcpy(vector.data(), bytes, row_bytes);
        } else {
          for (std::size_t i = 0; i < dimensions_; ++i)
            vector[i] = read_little_endian<float>(bytes + i * sizeof(float));
        }
        put(id, tie_order(*chunk, static_cast<std::int64_t>(slot)), vector);
      }
    }
  }
  stamp_ = *now;
  current_ = true;
  return {};
}

Result<std::vector<Neighbour>> VectorCopy::nearest(sqlite::Connection& db,
                                                   std::span<const float> query, std::size_t k) {
  auto now = stamp(db);
  if (!now) return std::unexpected(std::move(now.error()));
  if (!current_ || *now != stamp_) TW_TRY(reload(db));
  std::vector<Neighbour> found;
  if (dimensions_ == 0) return found;  // no table
  if (query.size() != dimensions_) {
    return std::unexpected(CoreError::database_error(fmt::format(
        "Dimension mismatch for query vector for the \"embedding\" column. Expected {} "
        "dimensions but received {}.",
        dimensions_, query.size())));
  }
  if (k == 0 || ids_.empty()) return found;

  struct Candidate {
    float distance;
    std::int64_t order;
    std::size_t entry;
  };
  // Nearer first; among equal distances, vec0's order.
  auto before = [](const Candidate& a, const Candidate& b) {
    return a.distance < b.distance || (a.distance == b.distance && a.order < b.order);
  };
  // A heap whose front is the worst of the best k so far.
  std::vector<Candidate> best;
  best.reserve(std::min(k, ids_.size()));
  const float query_norm = squared_norm(query);
  const std::size_t blocks = (ids_.size() + kLanes - 1) / kLanes;
  // A few hundred blocks at a time: the products stay in the cache.
  constexpr std::size_t kBatch = 256;
  std::vector<float> products(std::min(blocks, kBatch) * kLanes);
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    if (i % (kBatch * kLanes) == 0) {
      const std::size_t first = i / kLanes;
      block_products()(query.data(), values_.data() + first * dimensions_ * kLanes, dimensions_,
                       std::min(kBatch, blocks - first), products.data());
    }
    const float distance =
        cosine_distance(products[i % (kBatch * kLanes)], query_norm, norms_[i]);
    if (std::isnan(distance)) continue;
    const Candidate candidate{distance, order_[i], i};
    if (best.size() < k) {
      best.push_back(candidate);
      std::ranges::push_heap(best, before);
    } else if (before(candidate, best.front())) {
      std::ranges::pop_heap(best, before);
      best.back() = candidate;
      std::ranges::push_heap(best, before);
    }
  }
  std::ranges::sort_heap(best, before);
  found.reserve(best.size());
  for (const Candidate& candidate : best) found.push_back({ids_[candidate.entry], candidate.distance});
  return found;
}

std::size_t VectorCopy::resident_bytes() const {
  return values_.size() * sizeof(float) + ids_.size() * (2 * sizeof(std::int64_t) + sizeof(float)) +
         slots_.size() * (sizeof(std::int64_t) + sizeof(std::size_t) + 2 * sizeof(void*));
}

}  // namespace tarnwick::memory
