#include "json/writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "json/size_hint.hpp"
#include "json/utf8.hpp"

namespace tarnwick::json {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\r':
      out.append("\\r");
      return;
    default: {
      constexpr char kHex[] = "0123456789abcdef";
      const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escaped, sizeof escaped);
    }
  }
}

// Two overlapping moves of a `Word` copy any n from sizeof(Word) to twice that.
template <class Word>
void copy_overlapping(char* to, const char* from, std::size_t n) {
  Word head, tail;
  std::memcpy(&head, from, sizeof head);
  std::memcpy(&tail, from + n - sizeof tail, sizeof tail);
  std::memcpy(to, &head, sizeof head);
  std::memcpy(to + n - sizeof tail, &tail, sizeof tail);
}

// Copies `text` to `to`: keys, streamed words and closing texts are mostly a
// few bytes, copied here by two overlapping moves rather than a call.
void copy_short(char* to, std::string_view text) {
  const std::size_t n = text.size();
  if (n > 16) {
    std::memcpy(to, text.data(), n);
  } else if (n >= 8) {
    copy_overlapping<std::uint64_t>(to, text.data(), n);
  } else if (n >= 4) {
    copy_overlapping<std::uint32_t>(to, text.data(), n);
  } else {
    for (std::size_t i = 0; i < n; ++i) to[i] = text[i];
  }
}

template <typename Int>
void append_integer(std::string& out, Int value) {
  std::array<char, 24> buffer;
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) { append_quoted(out, {}, text, {}); }

void append_quoted(std::string& out, std::string_view before, std::string_view text, std::string_view after) {
  const char* const end = text.data() + text.size();
  // A long text is scanned a block at a time, and each block copied right
  // after, while it is still in cache: tens of megabytes are read once, not
  // once to scan and again to copy.
  constexpr std::ptrdiff_t kBlock = 16 * 1024;
  auto block_end = [end](const char* from) { return end - from > kBlock ? from + kBlock : end; };
  const char* limit = block_end(text.data());
  const char* p = utf8::find_special(text.data(), limit);
  if (p == end) {
    // Nothing to escape (most keys and words): one copy between the quotes.
    // (libstdc++ 12 may hand the operation more room than asked for: the
    // sizes come from here, not from its argument.)
    const std::size_t at = out.size(), size = at + before.size() + text.size() + after.size() + 2;
    // libstdc++ 12 records the asked size as the new capacity when it grows
    // here, so the next append copies the whole output again: growing
    // geometrically first keeps a long answer's text to the usual copies.
    if (size > out.capacity()) out.reserve(std::max(size, 2 * out.capacity()));
    out.resize_and_overwrite(size, [&](char* buffer, std::size_t) {
      char* next = buffer + at;
      copy_short(next, before);
      next += before.size();
      *next++ = '"';
      copy_short(next, text);
      next += text.size();
      *next++ = '"';
      copy_short(next, after);
      return size;
    });
    return;
  }
  out += before;
  out.push_back('"');
  const char* run = text.data();  // first byte not yet copied
  for (; p != end; limit = block_end(p), p = utf8::find_special(p, limit)) {
    if (p == limit) {
      out.append(run, static_cast<std::size_t>(p - run));
      run = p;
      continue;
    }
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      const utf8::Sequence sequence = utf8::check_sequence(p, end);
      if (sequence.valid) {
        p += sequence.length;
        continue;
      }
      out.append(run, static_cast<std::size_t>(p - run));
      out.append(kReplacement);
      p += sequence.length;
    } else {
      out.append(run, static_cast<std::size_t>(p - run));
      append_escape(out, c);
      ++p;
    }
    run = p;
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out.push_back('"');
  out += after;
}

namespace detail {

std::size_t unescaped_size(const nlohmann::ordered_json& value) {
  using Type = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Type::string:
      return value.get_ref<const std::string&>().size() + 2;
    case Type::array: {
      std::size_t size = 2 + value.size();
      for (const auto& element : value) size += unescaped_size(element);
      return size;
    }
    case Type::object: {
      std::size_t size = 2 + value.size();
      for (auto it = value.begin(); it != value.end(); ++it) size += it.key().size() + 3 + unescaped_size(it.value());
      return size;
    }
    case Type::binary:
      return 32 + 4 * value.get_binary().size();
    default:
      return 24;  // the widest number; true, false and null are shorter
  }
}

}  // namespace detail

void Writer::new_line() {
  out_.push_back('\n');
  out_.append(2 * levels_.size(), ' ');
}

void Writer::before_value() {
  if (levels_.empty() || !levels_.back().array) return;
  if (!levels_.back().empty) out_.push_back(',');
  levels_.back().empty = false;
  if (style_ == Style::pretty) new_line();
}

void Writer::key(std::string_view name) {
  Level& level = levels_.back();
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  if (style_ == Style::pretty) new_line();
  append_quoted(out_, name);
  out_.append(style_ == Style::pretty ? ": " : ":");
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  levels_.push_back({false, true});
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  levels_.push_back({true, true});
}

void Writer::end_object() {
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  if (style_ == Style::pretty && !empty) new_line();
  out_.push_back('}');
}

void Writer::end_array() {
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  if (style_ == Style::pretty && !empty) new_line();
  out_.push_back(']');
}

void Writer::string(std::string_view text) {
  before_value();
  append_quoted(out_, text);
}

void Writer::boolean(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
}

void Writer::null() {
  before_value();
  out_.append("null");
}

void Writer::unsigned_integer(std::uint64_t value) {
  before_value();
  append_integer(out_, value);
}

void Writer::signed_integer(std::int64_t value) {
  before_value();
  append_integer(out_, value);
}

void Writer::floating(double value) {
  if (!std::isfinite(value)) return null();
  before_value();
  std::array<char, 32> buffer;
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  const std::string_view text(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
  out_.append(text);
  // Keep it a floating-point number when read back.
  if (text.find_first_of(".e") == std::string_view::npos) out_.append(".0");
}

void Writer::value(const nlohmann::ordered_json& value) {
  using Type = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      return null();
    case Type::boolean:
      return boolean(value.get<bool>());
    case Type::number_integer:
      return signed_integer(value.get<std::int64_t>());
    case Type::number_unsigned:
      return unsigned_integer(value.get<std::uint64_t>());
    case Type::number_float:
      return floating(value.get<double>());
    case Type::string:
      return string(value.get_ref<const std::string&>());
    case Type::array:
      begin_array();
      for (const auto& element : value) this->value(element);
      return end_array();
    case Type::object:
      begin_object();
      for (auto it = value.begin(); it != value.end(); ++it) {
        key(it.key());
        this->value(it.value());
      }
      return end_object();
    case Type::binary: {
      // The same form the library's own serializer gives binary values.
      const auto& binary = value.get_binary();
      begin_object();
      key("bytes");
      begin_array();
      for (const std::uint8_t byte : binary) unsigned_integer(byte);
      end_array();
      key("subtype");
      if (binary.has_subtype()) {
        unsigned_integer(binary.subtype());
      } else {
        null();
      }
      return end_object();
    }
  }
}

void Writer::fail(std::string message) {
  if (!failure_) failure_.emplace(std::move(message));
}

}  // namespace tarnwick::json
