// Opening a data set: the file header, the metadata pass and the page-plan pass, packed into
// a Dataset of four shared immutable parts.
#pragma once

#include <sas7bdat/error.h>
#include <sas7bdat/layout.h>
#include <sas7bdat/values.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sas7bdat {

enum class IoBackend : std::uint8_t { Auto, MmapPreferred, BufferedPreferred, BufferedOnly };

// "auto", "mmap-preferred", "buffered-preferred", "buffered-only".
[[nodiscard]] std::string_view io_backend_name(IoBackend backend);
[[nodiscard]] std::optional<IoBackend> parse_io_backend(std::string_view word);

struct OpenOptions {
  IoBackend io_backend = IoBackend::Auto;
  friend bool operator==(const OpenOptions&, const OpenOptions&) = default;
};

// The reader's own parts of a Dataset, which a user only holds and passes on: where scans read
// the data set's bytes from, and its pages as scans walk them.
struct DataSource;
struct PagePlan;

struct DatasetMetadata {
  std::optional<std::string> table_name;
  std::optional<std::string> label;
  std::optional<std::string> encoding;
  std::uint64_t page_count = 0;
  std::uint64_t row_count = 0;
  std::optional<SystemTime> created;
  std::optional<SystemTime> modified;
  std::uint32_t page_size = 0;
  std::uint32_t row_len = 0;
  bool big_endian = false;
  CompressionKind compression = CompressionKind::Uncompressed;
  friend bool operator==(const DatasetMetadata&, const DatasetMetadata&) = default;
};

struct Dataset {
  std::shared_ptr<const DataSource> source;
  std::shared_ptr<const DatasetMetadata> metadata;
  std::shared_ptr<const DatasetLayout> layout;
  std::shared_ptr<const PagePlan> plan;
};

// Opens the path, maps it unless a buffered backend is chosen (falling back to positioned reads
// silently when no map is made), and reads the header, the metadata and the page plan.
[[nodiscard]] Result<Dataset> open_dataset(const std::string& path,
                                           const OpenOptions& options = {});

}  // namespace sas7bdat
