// Our reader against Python's tomllib on the corpus in corpus/ (written once
// by make_corpus.py). compare/: both readers must agree on accepting each
// document and on its values. own/: TOML 1.1 documents and documents we
// refuse on purpose, each checked against the .json beside it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/paths.hpp"
#include "support/shell_output.hpp"
#include "toml/canonical.hpp"
#include "toml/reader.hpp"

namespace tarnwick::toml {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kCorpus = test::source_dir() / "tests/toml/corpus";

std::string slurp(const fs::path& path) {
  // Padding to fixed widths makes equal dates equal as text.
  std::ifstream in(path, std::ios::binary);
  // Binary mode hands line endings to the reader unchanged, which matters for documents that test
  // carriage returns.
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::vector<fs::path> documents(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".toml") out.push_back(entry.path());
  }
  // Directory order is unspecified; sorting keeps the command line and the order of failures the
  // same from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

// The result has one key, "ok" with the canonical value or "error" with the report, so a verdict
// can be compared through the key alone.
json ours(const fs::path& path) {
  auto document = parse(slurp(path));
  if (!document) return json{{"error", document.error().display()}};
  return json{{"ok", testing::canonical(document->root)}};
}

// Inside single quotes the shell expands nothing, so spaces and dollar signs in a path are kept.
// The text must not hold a single quote itself.
std::string quote(const std::string& text) { return "'" + text + "'"; }

TEST(TomlDifferential, AgreesWithTomllibOnTomlOneZeroDocuments) {
  const std::string python = TW_PYTHON3;
  std::string ignored;
  // The empty check comes first, so no command is run without an interpreter. A failing import
  // then skips the test instead of failing it.
  if (python.empty() || test::run_shell(quote(python) + " -c 'import tomllib' 2>/dev/null", ignored) != 0) {
    GTEST_SKIP() << "python3 with tomllib (Python 3.11 or later) is not available; "
                    "the differential test against it is skipped";
  }
  std::vector<fs::path> files = documents(kCorpus / "compare");
  // Guards against a corpus that is missing documents, with which the loop could pass without
  // checking much.
  ASSERT_GT(files.size(), 300u);
  std::string command =
      quote(python) + " " +
      quote((test::source_dir() / "tests/toml/tomllib_canonical.py").string());
  // One command takes all the files, so the interpreter starts once and not once per document.
  for (const auto& file : files) command += " " + quote(file.string());
  std::string output;
  ASSERT_EQ(test::run_shell(command, output), 0) << output;
  json theirs = json::parse(output);

  int accepted = 0;
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    // A file absent from the Python output makes at() throw, so it cannot pass unnoticed.
    const json& expected = theirs.at(file.string());
    json actual = ours(file);
    // Only the verdicts are compared here, since the two readers word their errors differently.
    ASSERT_EQ(actual.contains("ok"), expected.contains("ok"))
        << "tomllib: " << expected.dump() << "\nours: " << actual.dump() << "\ndocument:\n"
        << slurp(file);
    if (expected.contains("ok")) {
      ++accepted;
      EXPECT_EQ(actual, expected) << "document:\n" << slurp(file);
    }
  }
  // Both verdicts must be well represented, or the comparison proves little.
  EXPECT_GT(accepted, 150);
  EXPECT_GT(static_cast<int>(files.size()) - accepted, 100);
}

TEST(TomlDifferential, TomlOneOneDocumentsAndDeliberateRefusals) {
  std::vector<fs::path> files = documents(kCorpus / "own");
  ASSERT_GT(files.size(), 50u);
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    // The path is copied first because replace_extension changes it in place, and the original
    // name is still needed below.
    json expected = json::parse(slurp(fs::path(file).replace_extension(".json")));
    json actual = ours(file);
    if (expected.contains("error")) {
      // A refusal is enough; the wording of the error is not compared.
      EXPECT_TRUE(actual.contains("error")) << "document:\n" << slurp(file);
    } else {
      EXPECT_EQ(actual, expected) << "document:\n" << slurp(file);
    }
  }
}

}  // namespace
}  // namespace tarnwick::toml
