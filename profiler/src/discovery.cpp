#include "discovery.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <utility>

#include "error.h"
#include "format/csv.h"
#include "io.h"
#include "utf8.h"

namespace profiler {

namespace {

constexpr char kSeparator = '/';

// Yields the components of a path text one at a time, without allocating.
class ComponentCursor {
 public:
  explicit ComponentCursor(std::string_view path) : path_(path) {
    if (!path_.empty() && path_.front() == kSeparator) {
      pending_root_ = true;
    } else if (path_ == "." || path_.starts_with("./")) {
      pending_cur_dir_ = true;
      pos_ = 1;
    }
  }

  std::optional<PathComponent> next() {
    if (pending_root_) {
      pending_root_ = false;
      return PathComponent{PathComponent::Kind::Root, path_.substr(0, 1)};
    }
    if (pending_cur_dir_) {
      pending_cur_dir_ = false;
      return PathComponent{PathComponent::Kind::CurDir, path_.substr(0, 1)};
    }
    while (pos_ < path_.size()) {
      const std::size_t end = std::min(path_.find(kSeparator, pos_), path_.size());
      const std::string_view name = path_.substr(pos_, end - pos_);
      pos_ = end + (end < path_.size() ? 1 : 0);
      if (name.empty() || name == ".") continue;
      if (name == "..") return PathComponent{PathComponent::Kind::ParentDir, name};
      return PathComponent{PathComponent::Kind::Name, name};
    }
    return std::nullopt;
  }

 private:
  std::string_view path_;
  std::size_t pos_ = 0;
  bool pending_root_ = false;
  bool pending_cur_dir_ = false;
};

std::strong_ordering compare_components(const PathComponent& a, const PathComponent& b) {
  if (a.kind != b.kind) return a.kind <=> b.kind;
  if (a.kind != PathComponent::Kind::Name) return std::strong_ordering::equal;
  // std::string_view compares through char_traits<char>, i.e. as unsigned bytes.
  const int c = a.name.compare(b.name);
  return c < 0 ? std::strong_ordering::less
               : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

// The last component when it is a name; nothing for a path ending in "..", a root or ".".
std::optional<std::string_view> final_name(std::string_view path) {
  ComponentCursor cursor(path);
  std::optional<PathComponent> last;
  while (auto c = cursor.next()) last = c;
  if (!last || last->kind != PathComponent::Kind::Name) return std::nullopt;
  return last->name;
}

std::string errno_text(int code) { return sas7bdat::IoError::from_errno(code).message; }

struct DirectoryId {
  dev_t device;
  ino_t inode;
  friend bool operator==(const DirectoryId&, const DirectoryId&) = default;
};

// A directory being walked: its entry names (in listing order, read in full when the directory
// is entered, so no directory handle stays open across levels) and the next one to visit.
struct Frame {
  std::filesystem::path path;
  DirectoryId id;
  std::vector<std::string> entries;
  std::size_t next = 0;
};

std::expected<std::vector<std::string>, std::string> list_directory(
    const std::filesystem::path& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::unexpected(errno_text(errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  const int read_error = errno;
  ::closedir(dir);
  if (read_error != 0) return std::unexpected(errno_text(read_error));
  return names;
}

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  auto file = sas7bdat::File::open(path.native());
  if (!file) return std::unexpected(file.error().message);
  auto size = file->size();
  if (!size) return std::unexpected(size.error().message);
  std::string bytes(*size, '\0');
  auto read = file->read_exact_at(
      0, {reinterpret_cast<std::uint8_t*>(bytes.data()), static_cast<std::size_t>(*size)});
  if (!read) return std::unexpected(read.error().message);
  return bytes;
}

}  // namespace

std::vector<PathComponent> path_components(std::string_view path) {
  std::vector<PathComponent> components;
  ComponentCursor cursor(path);
  while (auto c = cursor.next()) components.push_back(*c);
  return components;
}

std::strong_ordering compare_path_order(std::string_view a, std::string_view b) {
  ComponentCursor left(a);
  ComponentCursor right(b);
  for (;;) {
    const std::optional<PathComponent> x = left.next();
    const std::optional<PathComponent> y = right.next();
    if (!x || !y) return x.has_value() <=> y.has_value();
    if (const auto order = compare_components(*x, *y); order != 0) return order;
  }
}

std::strong_ordering compare_path_order(const std::filesystem::path& a,
                                        const std::filesystem::path& b) {
  return compare_path_order(std::string_view(a.native()), std::string_view(b.native()));
}

bool path_starts_with(std::string_view path, std::string_view prefix) {
  ComponentCursor whole(path);
  ComponentCursor start(prefix);
  while (const std::optional<PathComponent> p = start.next()) {
    const std::optional<PathComponent> c = whole.next();
    if (!c || compare_components(*c, *p) != 0) return false;
  }
  return true;
}

std::string path_display(const std::filesystem::path& path) {
  return sas7bdat::utf8_lossy(sas7bdat::as_bytes(path.native()));
}

bool has_sas7bdat_extension(std::string_view path) {
  const std::optional<std::string_view> name = final_name(path);
  if (!name) return false;
  const std::size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view extension = name->substr(dot + 1);
  constexpr std::string_view kExtension = "sas7bdat";
  if (extension.size() != kExtension.size()) return false;
  for (std::size_t i = 0; i < extension.size(); ++i) {
    char c = extension[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kExtension[i]) return false;
  }
  return true;
}

std::expected<void, std::string> collect_sas7bdat_files(const std::filesystem::path& path,
                                                        std::vector<std::filesystem::path>& found) {
  // Depth first with an explicit stack. The stack holds exactly the directories that contain the
  // current one, so meeting one of them again (through a link, or a bind mount) is a loop that
  // would otherwise repeat until the path grows too long.
  std::vector<Frame> stack;
  std::filesystem::path current = path;
  for (;;) {
    struct stat info {};
    if (::stat(current.c_str(), &info) != 0) return std::unexpected(errno_text(errno));
    if (S_ISDIR(info.st_mode)) {
      const DirectoryId id{info.st_dev, info.st_ino};
      for (const Frame& frame : stack) {
        if (frame.id == id) {
          return std::unexpected("directory loop: " + path_display(current) + " leads back to " +
                                 path_display(frame.path));
        }
      }
      auto entries = list_directory(current);
      if (!entries) return std::unexpected(std::move(entries.error()));
      stack.push_back(Frame{std::move(current), id, std::move(*entries), 0});
    } else if (has_sas7bdat_extension(current.native())) {
      found.push_back(std::move(current));
    }

    // Move to the next entry, leaving the directories whose entries are all visited.
    while (!stack.empty() && stack.back().next == stack.back().entries.size()) stack.pop_back();
    if (stack.empty()) return {};
    Frame& top = stack.back();
    current = top.path / top.entries[top.next++];
  }
}

std::expected<std::vector<std::filesystem::path>, std::string> select_corpus_files(
    std::span<const std::filesystem::path> inputs) {
  std::vector<std::filesystem::path> found;
  for (const std::filesystem::path& input : inputs) {
    if (auto walked = collect_sas7bdat_files(input, found); !walked) {
      return std::unexpected(std::move(walked.error()));
    }
  }
  std::stable_sort(found.begin(), found.end(), PathOrderLess{});
  const auto equal = [](const std::filesystem::path& a, const std::filesystem::path& b) {
    return compare_path_order(a, b) == 0;
  };
  found.erase(std::unique(found.begin(), found.end(), equal), found.end());
  return found;
}

std::expected<std::vector<std::filesystem::path>, std::string> read_failed_from(
    const std::filesystem::path& report, std::span<const std::filesystem::path> inputs) {
  const std::string shown = path_display(report);
  auto bytes = read_whole_file(report);
  if (!bytes) return std::unexpected("failed to read " + shown + ": " + bytes.error());

  CsvReader reader(*bytes);
  if (auto header = reader.read_header(); !header) {
    return std::unexpected("failed to read CSV headers from " + shown + ": " + header.error());
  }
  const std::optional<std::size_t> status_index = reader.column("status");
  if (!status_index) return std::unexpected(shown + " does not contain a status column");
  const std::optional<std::size_t> path_index = reader.column("path");
  if (!path_index) return std::unexpected(shown + " does not contain a path column");

  std::set<std::filesystem::path, PathOrderLess> selected;
  CsvRecord record;
  for (;;) {
    auto more = reader.next_record(record);
    if (!more) return std::unexpected("failed to read CSV row from " + shown + ": " + more.error());
    if (!*more) break;
    const std::optional<std::string_view> status = record.field(*status_index);
    if (!status || *status != "error") continue;
    const std::optional<std::string_view> text = record.field(*path_index);
    if (!text || text->empty()) continue;
    if (!inputs.empty() &&
        std::none_of(inputs.begin(), inputs.end(), [&](const std::filesystem::path& input) {
          return path_starts_with(*text, input.native());
        })) {
      continue;
    }
    selected.emplace(std::string(*text));
  }
  std::vector<std::filesystem::path> paths;
  paths.reserve(selected.size());
  while (!selected.empty()) paths.push_back(std::move(selected.extract(selected.begin()).value()));
  return paths;
}

std::vector<WorkItem> build_work_items(std::span<const std::filesystem::path> files) {
  std::vector<WorkItem> items;
  items.reserve(files.size());
  for (const std::filesystem::path& file : files) {
    struct stat info {};
    const std::uint64_t size =
        ::stat(file.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    items.push_back(WorkItem{file, size, std::max<std::uint64_t>(size, 1)});
  }
  std::stable_sort(items.begin(), items.end(), [](const WorkItem& a, const WorkItem& b) {
    if (a.size != b.size) return a.size > b.size;
    return compare_path_order(a.path, b.path) < 0;
  });
  return items;
}

}  // namespace profiler
