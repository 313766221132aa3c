/*
 * Runs b3sum with --no-names and pairs its output lines with the given paths. A failed run or a
 * wrong line count is recorded with EXPECT and does not stop the test.
 */
#include "tests/support/b3sum.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace testing_support {

std::map<std::string, std::string> b3sum(const std::vector<std::filesystem::path>& files) {
  std::vector<std::string> argv = {"b3sum", "--no-names"};
  for (const auto& f : files) argv.push_back(f.string());
  const auto r = run(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto out = lines(r.out);
  EXPECT_EQ(out.size(), files.size());
  std::map<std::string, std::string> by_path;
  // Pairing by position relies on one output line per file in argument order; when output is
  // short, the later paths are left out.
  for (std::size_t i = 0; i < files.size() && i < out.size(); ++i) by_path[files[i].string()] = out[i];
  return by_path;
}

std::string b3sum_file(const std::filesystem::path& file) {
  const auto r = run({"b3sum", "--no-names", file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The first 64 characters are the hex digest.
  return r.out.substr(0, 64);
}

}  // namespace testing_support
