// Verification of minisign signatures with libsodium (Ed25519).
//
// Formats, as the minisign tool writes them:
// - public key file: an "untrusted comment: ..." line, then the base64 of
//   2 bytes "Ed" (the algorithm), 8 bytes key id, 32 bytes Ed25519 key;
// - signature file: an "untrusted comment: ..." line; the base64 of 2 bytes
//   algorithm ("Ed": the signature covers the file's bytes; "ED": it covers
//   their BLAKE2b-512 hash), 8 bytes key id, 64 bytes signature; a
//   "trusted comment: " line; the base64 of a 64-byte global signature over the
//   signature bytes followed by the trusted comment's text.
// The update manifest and the program's settings carry both files as the
// base64 text of the whole file.
//
// Both the signature and the global signature must verify, so a trusted
// comment cannot be swapped between signatures. Pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tarnwick::updater {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": over the BLAKE2b-512 of the data
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without the "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};
};

// `text`: the key file, or the base64 of the whole key file. The failure names
// what is wrong ("invalid public key: ...").
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);

// `text`: the signature file, or the base64 of the whole signature file.
std::expected<Signature, std::string> parse_signature(std::string_view text);

// Incremental verification, so a large download is never held in memory for a
// prehashed signature. A legacy ("Ed") signature signs the bytes themselves,
// which then have to be kept until `finish`; `max_legacy_bytes` bounds that.
class Verifier {
 public:
  Verifier(PublicKey key, Signature signature, std::size_t max_legacy_bytes = 256u << 20);
  // Fails once a legacy signature's data would exceed its bound.
  std::expected<void, std::string> update(std::string_view bytes);
  // Checks the key id, the signature and the global signature.
  std::expected<void, std::string> finish();
  // The signature's trusted comment: vouched for by the key only once
  // `finish` has succeeded.
  const std::string& trusted_comment() const { return signature_.trusted_comment; }

 private:
  PublicKey key_;
  Signature signature_;
  std::size_t max_legacy_bytes_;
  std::string legacy_data_;
  alignas(64) std::array<unsigned char, 384> hash_state_{};
};

// One-shot form of the Verifier.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::string_view data);

}  // namespace tarnwick::updater
