#include "discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sas7bdat/error.h>
#include <sas7bdat/utf8.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <optional>
#include <set>
#include <utility>

#include "format/csv.h"
#include "format/output.h"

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

std::string lossy_text(std::string_view bytes) {
  return sas7bdat::utf8_lossy(sas7bdat::as_bytes(bytes));
}

std::string errno_text(int code) { return sas7bdat::error_code_text(code); }

struct DirectoryId {
  dev_t device;
  ino_t inode;
  friend bool operator==(const DirectoryId&, const DirectoryId&) = default;
};

// An entry of a listed directory: its name and the kind the listing gives (DT_UNKNOWN when the
// file system tells none).
struct DirectoryEntry {
  std::string name;
  unsigned char type;
};

// A directory being walked: its entries (in byte order of their names, read in full when the
// directory is entered, so no directory handle stays open across levels) and the next one to visit.
// `searchable` is set once the metadata of one of its entries has been read: the directory's
// access rights then let every entry be examined.
struct Frame {
  std::filesystem::path path;
  DirectoryId id;
  std::vector<DirectoryEntry> entries;
  std::size_t next = 0;
  bool searchable = false;
};

// The entries of a directory, or the error code that stopped the listing. The directory is read
// through its own descriptor in large pieces into one buffer on the stack: the listing needs
// neither the directory's metadata nor a stream of its own.
std::expected<std::vector<DirectoryEntry>, int> list_directory(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_DIRECTORY);
  if (fd < 0) return std::unexpected(errno);
  std::vector<DirectoryEntry> entries;
  alignas(dirent64) char buffer[32768];
  int read_error = 0;
  for (;;) {
    const ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
    if (got <= 0) {
      // A directory removed while it is open reads as empty.
      if (got < 0 && errno != ENOENT) read_error = errno;
      break;
    }
    const auto end = static_cast<std::size_t>(got);
    std::size_t at = 0;
    constexpr std::size_t kNameAt = offsetof(dirent64, d_name);
    while (at + kNameAt <= end) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      const std::size_t length = entry->d_reclen;
      if (length <= kNameAt || length > end - at) break;
      at += length;
      // A zero inode marks a deleted entry.
      if (entry->d_ino == 0) continue;
      const std::string_view name(entry->d_name, ::strnlen(entry->d_name, length - kNameAt));
      if (name == "." || name == "..") continue;
      entries.push_back(DirectoryEntry{std::string(name), entry->d_type});
    }
  }
  ::close(fd);
  if (read_error != 0) return std::unexpected(read_error);
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  return entries;
}

// True for an entry whose metadata the walk need not read: a regular file by the listing (no
// link, no directory) in a directory whose entries can be examined, on a path within the system's
// length limit. Its metadata could tell nothing new (it is not walked; its name alone selects it
// or passes it over), and reading it cannot fail.
bool known_regular_file(const Frame& frame, const DirectoryEntry& entry) {
  return frame.searchable && entry.type == DT_REG &&
         frame.path.native().size() + 1 + entry.name.size() < PATH_MAX;
}

// Both lists of a selection in path order, each path once. The lists of a single walk are in
// path order already.
void order_selection(CorpusSelection& found) {
  if (!std::is_sorted(found.files.begin(), found.files.end(), PathOrderLess{})) {
    std::stable_sort(found.files.begin(), found.files.end(), PathOrderLess{});
  }
  const auto equal = [](const std::filesystem::path& a, const std::filesystem::path& b) {
    return compare_path_order(a, b) == 0;
  };
  found.files.erase(std::unique(found.files.begin(), found.files.end(), equal), found.files.end());

  std::vector<UnreadableEntry>& entries = found.unreadable;
  const auto entry_less = [](const UnreadableEntry& a, const UnreadableEntry& b) {
    return compare_path_order(a.path, b.path) < 0;
  };
  if (!std::is_sorted(entries.begin(), entries.end(), entry_less)) {
    std::stable_sort(entries.begin(), entries.end(), entry_less);
  }
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [&](const UnreadableEntry& a, const UnreadableEntry& b) {
                              return equal(a.path, b.path);
                            }),
                entries.end());
}

}  // namespace

std::vector<PathComponent> path_components(std::string_view path) {
  std::vector<PathComponent> components;
  ComponentCursor cursor(path);
  while (auto c = cursor.next()) components.push_back(*c);
  return components;
}

std::strong_ordering compare_path_order(std::string_view a, std::string_view b) {
  // The bytes before the first difference hold the same components in both, up to the component
  // the difference falls in; when that component is a plain name in both (not empty, ".", or
  // ".."), and the two names differ, the names decide. Anything else is compared component by
  // component from the start.
  const std::size_t common = static_cast<std::size_t>(
      std::mismatch(a.begin(),
                    a.begin() + static_cast<std::ptrdiff_t>(std::min(a.size(), b.size())),
                    b.begin())
          .first -
      a.begin());
  if (common == a.size() && common == b.size()) return std::strong_ordering::equal;
  const std::size_t separator = a.substr(0, common).rfind(kSeparator);
  const std::size_t start = separator == std::string_view::npos ? 0 : separator + 1;
  const auto name_at = [start](std::string_view path) {
    const std::string_view rest = path.substr(start);
    return rest.substr(0, rest.find(kSeparator));
  };
  const auto plain = [](std::string_view name) {
    return !name.empty() && name != "." && name != "..";
  };
  if (const std::string_view x = name_at(a), y = name_at(b); x != y && plain(x) && plain(y)) {
    return compare_components({PathComponent::Kind::Name, x}, {PathComponent::Kind::Name, y});
  }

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

std::string path_display(const std::filesystem::path& path) { return lossy_text(path.native()); }

std::optional<std::string_view> final_file_name(std::string_view path) {
  ComponentCursor cursor(path);
  std::optional<PathComponent> last;
  while (auto c = cursor.next()) last = c;
  if (!last || last->kind != PathComponent::Kind::Name) return std::nullopt;
  return last->name;
}

FileNameParts split_file_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (name == ".." || dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

bool has_sas7bdat_extension(std::string_view path) {
  const std::optional<std::string_view> name = final_file_name(path);
  if (!name) return false;
  const std::optional<std::string_view> extension = split_file_name(*name).extension;
  constexpr std::string_view kExtension = "sas7bdat";
  if (!extension || extension->size() != kExtension.size()) return false;
  for (std::size_t i = 0; i < extension->size(); ++i) {
    char c = (*extension)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kExtension[i]) return false;
  }
  return true;
}

std::string path_error_text(const std::filesystem::path& path, int error_code) {
  return path_display(path) + ": " + errno_text(error_code);
}

std::expected<void, std::string> collect_sas7bdat_files(const std::filesystem::path& path,
                                                        CorpusSelection& found) {
  // Depth first with an explicit stack. The stack holds exactly the directories that contain the
  // current one, so meeting one of them again (through a link, or a bind mount) is a loop that
  // would otherwise repeat until the path grows too long. With an empty stack the current path
  // is the input itself: a failure there ends the walk, a failure below it is recorded.
  std::vector<Frame> stack;
  std::filesystem::path current = path;
  const auto unreadable = [&](int error_code) -> std::expected<void, std::string> {
    std::string message = path_error_text(current, error_code);
    if (stack.empty()) return std::unexpected(std::move(message));
    found.unreadable.push_back(UnreadableEntry{std::move(current), std::move(message)});
    return {};
  };
  for (;;) {
    struct stat info {};
    if (::stat(current.c_str(), &info) != 0) {
      if (auto recorded = unreadable(errno); !recorded) return recorded;
    } else {
      if (!stack.empty()) stack.back().searchable = true;
      if (S_ISDIR(info.st_mode)) {
        const DirectoryId id{info.st_dev, info.st_ino};
        for (const Frame& frame : stack) {
          if (frame.id == id) {
            return std::unexpected("directory loop: " + path_display(current) + " leads back to " +
                                   path_display(frame.path));
          }
        }
        auto entries = list_directory(current);
        if (!entries) {
          if (auto recorded = unreadable(entries.error()); !recorded) return recorded;
        } else {
          stack.push_back(Frame{std::move(current), id, std::move(*entries), 0, false});
        }
      } else if (has_sas7bdat_extension(current.native())) {
        found.files.push_back(std::move(current));
      }
    }

    // Move to the next entry worth examining, leaving the directories whose entries are all
    // visited.
    for (;;) {
      while (!stack.empty() && stack.back().next == stack.back().entries.size()) stack.pop_back();
      if (stack.empty()) return {};
      Frame& top = stack.back();
      const DirectoryEntry& entry = top.entries[top.next++];
      if (known_regular_file(top, entry)) {
        if (has_sas7bdat_extension(entry.name)) found.files.push_back(top.path / entry.name);
        continue;
      }
      current = top.path / entry.name;
      break;
    }
  }
}

std::expected<CorpusSelection, std::string> select_corpus_files(
    std::span<const std::filesystem::path> inputs) {
  CorpusSelection found;
  for (const std::filesystem::path& input : inputs) {
    if (auto walked = collect_sas7bdat_files(input, found); !walked) {
      return std::unexpected(std::move(walked.error()));
    }
  }
  order_selection(found);
  return found;
}

CorpusSelection select_failed_paths(std::vector<std::filesystem::path> paths) {
  CorpusSelection found;
  for (std::filesystem::path& path : paths) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      found.files.push_back(std::move(path));
    } else if (auto walked = collect_sas7bdat_files(path, found); !walked) {
      found.unreadable.push_back(UnreadableEntry{std::move(path), std::move(walked.error())});
    }
  }
  order_selection(found);
  return found;
}

std::expected<std::vector<std::filesystem::path>, std::string> read_failed_from(
    const std::filesystem::path& report, std::span<const std::filesystem::path> inputs) {
  const std::string shown = path_display(report);
  std::vector<std::string> filters;
  filters.reserve(inputs.size());
  for (const std::filesystem::path& input : inputs) filters.push_back(path_display(input));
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
    if (!filters.empty() &&
        std::none_of(filters.begin(), filters.end(),
                     [&](const std::string& filter) { return path_starts_with(*text, filter); })) {
      continue;
    }
    selected.emplace(std::string(*text));
  }
  std::vector<std::filesystem::path> paths;
  paths.reserve(selected.size());
  while (!selected.empty()) paths.push_back(std::move(selected.extract(selected.begin()).value()));
  return paths;
}

WorkItem work_item_for(const std::filesystem::path& file) {
  struct stat info {};
  int rc;
  do {
    rc = ::stat(file.c_str(), &info);
  } while (rc != 0 && errno == EINTR);
  const std::uint64_t size =
      rc == 0 && info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  return WorkItem{file, size, std::max<std::uint64_t>(size, 1), std::nullopt};
}

namespace {

std::vector<WorkItem> work_items(std::span<const std::filesystem::path> files,
                                 std::span<const UnreadableEntry> unreadable) {
  std::vector<WorkItem> items;
  items.reserve(files.size() + unreadable.size());
  for (const std::filesystem::path& file : files) items.push_back(work_item_for(file));
  for (const UnreadableEntry& entry : unreadable) {
    items.push_back(WorkItem{entry.path, 0, 1, entry.message});
  }
  return items;
}

bool path_order_less(const WorkItem& a, const WorkItem& b) {
  return compare_path_order(a.path, b.path) < 0;
}

}  // namespace

std::vector<WorkItem> build_work_items(std::span<const std::filesystem::path> files,
                                       std::span<const UnreadableEntry> unreadable) {
  std::vector<WorkItem> items = work_items(files, unreadable);
  std::stable_sort(items.begin(), items.end(), [](const WorkItem& a, const WorkItem& b) {
    if (a.size != b.size) return a.size > b.size;
    return path_order_less(a, b);
  });
  return items;
}

std::vector<WorkItem> work_items_in_path_order(const CorpusSelection& selected) {
  std::vector<WorkItem> items = work_items(selected.files, selected.unreadable);
  std::stable_sort(items.begin(), items.end(), path_order_less);
  return items;
}

FileFacts file_facts(const WorkItem& item) {
  FileFacts facts;
  facts.path = path_display(item.path);
  if (const auto name = final_file_name(item.path.native())) facts.file_name = lossy_text(*name);
  facts.source_group = source_group_for(item.path);
  facts.size_bytes = item.size;
  return facts;
}

std::string source_group_for(const std::filesystem::path& path) {
  const std::vector<PathComponent> components = path_components(path.native());
  for (std::size_t i = 0; i < components.size(); ++i) {
    const PathComponent& c = components[i];
    if (c.kind != PathComponent::Kind::Name || c.name != "raw_data") continue;
    if (i + 1 == components.size()) return "raw_data";
    const PathComponent& next = components[i + 1];
    // Only names and parent references can follow a name.
    return next.kind == PathComponent::Kind::ParentDir ? std::string("..") : lossy_text(next.name);
  }
  // The parent is the path without its last component; a path ending in a root has none.
  if (components.size() >= 2 && components.back().kind != PathComponent::Kind::Root) {
    const PathComponent& parent_last = components[components.size() - 2];
    if (parent_last.kind == PathComponent::Kind::Name) return lossy_text(parent_last.name);
  }
  return "root";
}

}  // namespace profiler
