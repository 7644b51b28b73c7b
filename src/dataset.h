// The internal side of an open data set: where its scans read from, and the two ways of opening
// that open_dataset chooses between.
#pragma once

#include <sas7bdat/dataset.h>

#include <memory>
#include <string>
#include <variant>

#include "error.h"
#include "header.h"
#include "io.h"
#include "layout.h"
#include "pages.h"

namespace sas7bdat {

struct DataSource {
  struct File {
    std::string path;  // scans re-open the file by this path
  };
  struct Mapped {
    std::shared_ptr<const Mapping> mapping;
  };
  OpenOptions options;
  std::variant<File, Mapped> source;

  [[nodiscard]] bool is_mapped() const { return std::holds_alternative<Mapped>(source); }
};

// A read-only mapping of the whole open file, which takes over the file's handle (`file` is
// left closed), or none, `file` left as it was; the cause of a failure is dropped.
[[nodiscard]] std::shared_ptr<const Mapping> try_map_file(File& file);

// Opening through positioned reads of `file`, which is closed before returning in every case.
[[nodiscard]] Result<Dataset> read_metadata_buffered(const std::string& path, File file,
                                                     const OpenOptions& options);
// Opening through a mapping, whose pages are parsed in place; the Dataset shares the mapping.
[[nodiscard]] Result<Dataset> read_metadata_mapped(std::shared_ptr<const Mapping> mapping,
                                                   const OpenOptions& options);

}  // namespace sas7bdat
