#pragma once
// Whole-file BLAKE3 digests from b3sum, the independent peer the engine's hashes are checked against.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

// b3sum's digests of the given files, by path, from one run. A failed run is a test failure.
std::map<std::string, std::string> b3sum(const std::vector<std::filesystem::path>& files);
// b3sum's digest of one file.
std::string b3sum_file(const std::filesystem::path& file);

}  // namespace testing_support
