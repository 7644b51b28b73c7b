// Hand-made FixtureRecords for the tests of the summary and the writers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "discovery.h"
#include "fixture_record.h"

namespace profiler::testing_records {

// The facts of a file at the path with the given size.
inline FileFacts facts(std::string path, std::uint64_t size_bytes) {
  return file_facts(WorkItem{std::move(path), size_bytes, size_bytes, std::nullopt});
}

// A profiled record whose profile has the given facts; everything else is zero or empty.
inline FixtureRecord profiled(std::string path, std::uint64_t size_bytes,
                              StructureProfile profile) {
  return FixtureRecord{facts(std::move(path), size_bytes),
                       {FixtureOutcome::Profiled{std::move(profile)}}};
}

inline FixtureRecord failed(std::string path, std::uint64_t size_bytes, std::string error) {
  return FixtureRecord{facts(std::move(path), size_bytes),
                       {FixtureOutcome::Error{std::move(error)}}};
}

// A small uncompressed UTF-8 profile with the usual seven tags.
inline StructureProfile basic_profile(std::uint64_t rows = 10, std::uint64_t string_columns = 1,
                                      std::uint64_t float_columns = 1) {
  StructureProfile p;
  p.table_name = "T";
  p.encoding = "UTF-8";
  p.compression = "uncompressed";
  p.row_count = rows;
  p.column_count = string_columns + float_columns;
  p.row_len = 16;
  p.page_size = 4096;
  p.page_count = 1;
  p.logical_types.string = string_columns;
  p.logical_types.float_ = float_columns;
  p.tags = {"uncompressed",    "utf8",  "tiny",
            "narrow",          "mixed", rows > 0 ? "correctness" : "empty",
            "correctness-only"};
  return p;
}

}  // namespace profiler::testing_records
