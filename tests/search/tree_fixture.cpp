/*
 * Builds a tree and a home directory side by side in one temporary directory, so the home files
 * lie outside the searched root. The environment is redirected before a test can write anything.
 * search() then runs run_search with threads that Helpers starts on request and joins on
 * destruction.
 */
#include "tree_fixture.hpp"

#include <fstream>

namespace tarnwick::search::test {

namespace fs = std::filesystem;

Tree::Tree() {
  root_ = fs::canonical(dir_.path()).string() + "/tree";
  home_ = fs::canonical(dir_.path()).string() + "/home";
  fs::create_directories(root_);
  fs::create_directories(home_ + "/.config");
  env_.set("HOME", home_).set("XDG_CONFIG_HOME", home_ + "/.config");
  env_.set("GIT_CONFIG_NOSYSTEM", "1");
}

std::string Tree::path(std::string_view rel) const {
  // Absolute paths pass through, which lets write() reach files under home(), outside the root.
  if (rel.starts_with('/')) return std::string(rel);
  return rel.empty() ? root_ : root_ + "/" + std::string(rel);
}

void Tree::write(std::string_view rel, std::string_view content) const {
  const fs::path file = path(rel);
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void Tree::mkdir(std::string_view rel) const { fs::create_directories(path(rel)); }

void Tree::symlink(std::string_view target, std::string_view rel) const {
  const fs::path link = path(rel);
  fs::create_directories(link.parent_path());
  fs::create_symlink(std::string(target), link);
}

Helpers::~Helpers() {
  for (auto& t : threads_) t.join();
}

Parallelism Helpers::parallelism(std::size_t threads) {
  // The callback keeps `this`, so the Helpers object must outlive the Parallelism. threads_ has no
  // lock: start jobs from one thread at a time.
  return Parallelism{threads, [this](std::function<void()> job) {
                       threads_.emplace_back(std::move(job));
                     }};
}

std::string search(const std::string& root, std::string_view pattern, bool case_insensitive,
                   std::size_t threads, SearchLimits limits) {
  Helpers helpers;
  auto result = run_search(SearchRequest{std::string(pattern), root, case_insensitive},
                           helpers.parallelism(threads), limits);
  return result ? *result : result.error().display();
}

}  // namespace tarnwick::search::test
