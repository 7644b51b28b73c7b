// Data sets built from real files: the row-carrying pages of a corpus file repeated to a few
// hundred megabytes, with the header's page count and the row-size subheader's total rows set
// to match, so that this project's reader and Debian's ReadStat both read every row. They stand
// beside the generated data sets because speed on real pages can differ from speed on the
// writer's pages (row widths, formats, the texts and numbers real data hold, how well rows
// compress).
//
// Uncompressed files repeat their full data pages. Compressed files repeat their compressed
// rows, packed into pages as the original lays out a page of compressed rows (pointers from
// the front of the page, row bytes from the back), since some real files hold their few
// compressed rows only beside the metadata.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sasbench {

namespace fs = std::filesystem;

// One real file and what it stands for.
struct RealSource {
  std::string name;         // the data set's name in the report, "real_numeric" and so on
  std::string corpus_path;  // relative to the corpus folder
  std::string stands_for;   // "numeric", "strings", "wide", "rle" or "rdc"
};

[[nodiscard]] const std::vector<RealSource>& real_sources();

// The corpus folder, or an empty path when it is absent.
[[nodiscard]] fs::path real_corpus_dir();

// The cached data set built from `source` holding about `megabytes` MiB, made and checked (row
// counts through this project's reader and through ReadStat) when missing; none, with a message
// on standard error, when the corpus file is absent or the check fails.
[[nodiscard]] std::optional<fs::path> ensure_real_file(const RealSource& source,
                                                       std::uint64_t megabytes);

}  // namespace sasbench
