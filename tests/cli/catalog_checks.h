// Checks shared by the command-line tests that catalog the whole conformance corpus.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/corpus.h"

namespace sastest {

struct CatalogCounts {
  std::size_t selected = 0;  // manifest rows with the data-set extension
  std::size_t profiled = 0;  // of those, records with status "profiled"
};

// Every manifest file with the data-set extension has a record in the document's "fixtures"
// with its size, and a profiled record has the manifest's row and column counts.
inline CatalogCounts expect_catalog_matches_manifest(const nlohmann::json& doc,
                                                     const std::filesystem::path& corpus,
                                                     const std::vector<ManifestRow>& manifest) {
  std::map<std::string, const nlohmann::json*> by_path;
  for (const nlohmann::json& f : doc["fixtures"]) by_path[f["path"]] = &f;

  CatalogCounts counts;
  for (const ManifestRow& row : manifest) {
    std::string extension = std::filesystem::path(row.path).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension != ".sas7bdat") continue;
    ++counts.selected;
    SCOPED_TRACE(row.path);
    const auto found = by_path.find((corpus / row.path).string());
    EXPECT_NE(found, by_path.end());
    if (found == by_path.end()) continue;
    const nlohmann::json& f = *found->second;
    EXPECT_EQ(f["size_bytes"], row.size_bytes);
    if (f["status"] != "profiled") continue;
    ++counts.profiled;
    if (row.expected_rows) {
      EXPECT_EQ(f["row_count"], *row.expected_rows);
    }
    if (row.expected_columns) {
      EXPECT_EQ(f["column_count"], *row.expected_columns);
    }
  }
  EXPECT_EQ(doc["fixtures"].size(), counts.selected);
  return counts;
}

}  // namespace sastest
