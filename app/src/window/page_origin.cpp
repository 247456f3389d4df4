/*
 * Judges addresses by exact text comparison, without parsing them.
 */
#include "window/page_origin.hpp"

namespace tarnwick::window {

bool is_own_page(std::string_view uri) {
  return uri.starts_with(kOrigin) && uri.substr(kOrigin.size()).starts_with('/');
}

bool may_load(LoadRequest request, std::string_view uri) {
  if (request != LoadRequest::navigation) return false;
  // The bare origin lacks the slash is_own_page demands, so it is listed separately.
  return is_own_page(uri) || uri == kOrigin || uri == "about:blank";
}

}  // namespace tarnwick::window
