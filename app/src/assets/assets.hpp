// Serving the page: finding a request's file in the asset table, its content
// type, and the content-security policy the page is sent with.
//
// Both front ends (the window's URI scheme and the bridge harness's HTTP
// server) answer every page request through `lookup`, so they serve the same
// bytes under the same rules. Everything here is read-only data fixed at
// build time; all functions are safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::assets {

struct Asset {
  std::string_view key;           // the table key that answered
  std::string_view content_type;  // from the key's extension
  std::string bytes;              // the file, decompressed
};

// The file for a request path (path only, no query): a trailing "/" is
// dropped, the rest percent-decoded, then the key itself, the key + ".html",
// the key + "/index.html" and finally "/index.html" are tried, so an unknown
// path yields the page, never an error.
Asset lookup(std::string_view request_path);

// Content type by extension ("application/octet-stream" for unknown ones).
std::string_view content_type_of(std::string_view key);

// The page's policy. `connect_sources` are the sources of connect-src, the
// endpoints of the bridge that serves the page ("'none'" when the bridge
// needs no network endpoint, as in the window).
std::string content_security_policy(std::string_view connect_sources);

// Number of files and their total size before compression, for diagnostics
// and tests.
std::size_t entry_count();

}  // namespace tarnwick::assets
