// Where the tests find the corpus, the source tree and the built programs.
#pragma once

#include <filesystem>
#include <string>

namespace sastest {

// The conformance corpus folder, or an empty path when it is absent.
std::filesystem::path corpus_dir();
std::filesystem::path source_dir();
std::filesystem::path binary_dir();
// A fresh empty folder under the build tree for one test's files, unique to this process.
std::filesystem::path scratch_dir(const std::string& name);

}  // namespace sastest
