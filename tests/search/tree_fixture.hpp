// A fresh directory tree for search tests, with HOME and XDG_CONFIG_HOME
// pointed inside it so that the user's global ignore rules, and the ignore
// files of the checkout the tests run from, never reach a test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "search/search.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::search::test {

class Tree {
 public:
  Tree();

  // The canonical root of the tree (not a temporary-directory link).
  const std::string& root() const { return root_; }
  // `rel` below the root; an absolute path stays as it is.
  std::string path(std::string_view rel) const;
  const std::string& home() const { return home_; }

  // Writes `content` at `rel`, creating its parent directories.
  void write(std::string_view rel, std::string_view content) const;
  void mkdir(std::string_view rel) const;
  void symlink(std::string_view target, std::string_view rel) const;

 private:
  tarnwick::test::TempDir dir_;
  tarnwick::test::ScopedEnv env_;
  std::string root_;
  std::string home_;
};

// Helper threads for a search, joined when the object goes.
class Helpers {
 public:
  ~Helpers();
  Parallelism parallelism(std::size_t threads);

 private:
  std::vector<std::thread> threads_;
};

// run_search on `root` with the given number of threads (1: the calling
// thread alone); an error becomes its display text.
std::string search(const std::string& root, std::string_view pattern, bool case_insensitive = false,
                   std::size_t threads = 1, SearchLimits limits = {});

}  // namespace tarnwick::search::test
