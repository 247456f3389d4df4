/*
 * Parses minisign key and signature texts into fixed-size fields and checks data against them. The
 * parsers check only the layout; nothing is verified until a Verifier has been given the data in
 * order through update and finish has then been called, once. The signature's prehashed flag picks
 * the way there, a running hash or a bounded buffer. Bad input comes back as an error text, while
 * a libsodium that cannot be initialised makes the Verifier's constructor throw.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "text/base64.hpp"

namespace tarnwick::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

void ensure_sodium() {
  // Runs once, on the first call, even with several threads arriving together. sodium_init returns
  // 1 when the library was already initialised, so only a negative result is a failure.
  static const int ready = sodium_init();
  if (ready < 0) throw std::runtime_error("libsodium could not be initialised");
}

// The views point into `text`, which must outlive them. Empty lines at the end are dropped, so
// "a\nb\n\n" gives two lines and a final newline does not upset the exact line counts the parsers
// ask for; an empty line in between still counts.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Without this, npos + 1 would wrap to 0, nothing would be removed and the loop would never
    // end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// The files travel as the base64 of their whole text; a text that already
// starts with the comment line is taken as the file itself.
std::expected<std::string, std::string> file_text(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.remove_suffix(1);
  if (text.starts_with(kUntrusted)) return std::string(text);
  auto decoded = text::base64_decode(text);
  if (!decoded) return std::unexpected("not base64: " + decoded.error());
  return *decoded;
}

std::expected<std::string, std::string> decode_line(std::string_view line, std::size_t size,
                                                    std::string_view what) {
  auto bytes = text::base64_decode(line);
  if (!bytes) return std::unexpected(std::string(what) + " is not base64");
  // The exact length is a precondition of the parsers' memcpy calls, which copy fixed sizes
  // without looking at the length again.
  if (bytes->size() != size)
    return std::unexpected(std::string(what) + " has " + std::to_string(bytes->size()) +
                           " bytes, expected " + std::to_string(size));
  return *bytes;
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  auto fail = [](std::string why) { return std::unexpected("invalid public key: " + why); };
  auto file = file_text(text);
  if (!file) return fail(file.error());
  auto lines = lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return fail("expected a comment line and a key line");
  // 42 bytes in all: the key id starts at offset 2 and the key at offset 10.
  auto bytes = decode_line(lines[1], 2 + 8 + 32, "the key line");
  if (!bytes) return fail(bytes.error());
  // Keys have the one marker "Ed"; "ED" occurs only in signatures, where it tells how the data was
  // signed.
  if (bytes->compare(0, 2, "Ed") != 0) return fail("unsupported algorithm");
  PublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
  auto fail = [](std::string why) { return std::unexpected("invalid signature: " + why); };
  auto file = file_text(text);
  if (!file) return fail(file.error());
  auto lines = lines_of(*file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return fail("expected four lines: comment, signature, trusted comment, global signature");
  // 74 bytes in all: the key id starts at offset 2 and the signature itself at offset 10.
  auto bytes = decode_line(lines[1], 2 + 8 + 64, "the signature line");
  if (!bytes) return fail(bytes.error());
  Signature signature;
  if (bytes->compare(0, 2, "Ed") == 0) {
    signature.prehashed = false;
  } else if (bytes->compare(0, 2, "ED") == 0) {
    signature.prehashed = true;
  } else {
    return fail("unsupported algorithm");
  }
  std::memcpy(signature.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(signature.signature.data(), bytes->data() + 10, 64);
  // The global signature does not cover the prefix, so it is cut off here; finish appends the rest
  // unchanged to the signature bytes.
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_line(lines[3], 64, "the global signature");
  if (!global) return fail(global.error());
  std::memcpy(signature.global_signature.data(), global->data(), 64);
  return signature;
}

Verifier::Verifier(PublicKey key, Signature signature, std::size_t max_legacy_bytes)
    : key_(key), signature_(std::move(signature)), max_legacy_bytes_(max_legacy_bytes) {
  ensure_sodium();
  // The header holds the hash state as raw aligned bytes and so needs no libsodium include. This
  // stops the build if the library's state does not fit in them.
  static_assert(sizeof(hash_state_) >= sizeof(crypto_generichash_state));
  // Unkeyed, with the 64-byte output. BLAKE2b mixes the output length into its result, so finish
  // has to ask for the same size.
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(hash_state_.data()), nullptr, 0,
                          crypto_generichash_BYTES_MAX);
}

std::expected<void, std::string> Verifier::update(std::string_view bytes) {
  if (signature_.prehashed) {
    crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(hash_state_.data()),
                              reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return {};
  }
  // Checked before the append, so the buffer never passes the bound: with a bound of 100 and 90
  // bytes held, 10 more are taken and 11 are refused.
  if (legacy_data_.size() + bytes.size() > max_legacy_bytes_)
    return std::unexpected(std::string("signature verification failed: the file is too large "
                                       "for a signature without a prehash"));
  legacy_data_.append(bytes);
  return {};
}

std::expected<void, std::string> Verifier::finish() {
  // The id proves nothing by itself; it gives a clearer failure than a mismatch when the wrong key
  // is in use.
  if (signature_.key_id != key_.key_id)
    return std::unexpected(
        std::string("signature verification failed: signed with another key"));
  int verified;
  if (signature_.prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(hash_state_.data()), digest,
                             sizeof digest);
    verified = crypto_sign_verify_detached(signature_.signature.data(), digest, sizeof digest,
                                           key_.key.data());
  } else {
    verified = crypto_sign_verify_detached(
        signature_.signature.data(), reinterpret_cast<const unsigned char*>(legacy_data_.data()),
        legacy_data_.size(), key_.key.data());
  }
  // libsodium returns 0 for a signature that matches.
  if (verified != 0)
    return std::unexpected(std::string("signature verification failed: the file does not match "
                                       "its signature"));
  // The length is given because the signature is binary: a zero byte in it would end a plain C
  // string early.
  std::string global_message(reinterpret_cast<const char*>(signature_.signature.data()), 64);
  global_message += signature_.trusted_comment;
  if (crypto_sign_verify_detached(signature_.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global_message.data()),
                                  global_message.size(), key_.key.data()) != 0)
    return std::unexpected(
        std::string("signature verification failed: the trusted comment does not match"));
  return {};
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::string_view data) {
  // The default bound applies, so with a legacy signature data over 256 MiB fails in update,
  // before any signature is checked.
  Verifier verifier(key, signature);
  if (auto updated = verifier.update(data); !updated) return updated;
  return verifier.finish();
}

}  // namespace tarnwick::updater
