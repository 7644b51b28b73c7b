#include "discovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_paths.h"

namespace profiler {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

void write_file(const fs::path& path, std::string_view bytes = {}) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> texts(const Paths& paths) {
  std::vector<std::string> out;
  for (const fs::path& p : paths) out.push_back(p.native());
  return out;
}

// Paths under root, written relative to it, for readable expectations.
std::vector<std::string> relative_texts(const Paths& paths, const fs::path& root) {
  std::vector<std::string> out;
  const std::string prefix = root.native() + "/";
  for (const fs::path& p : paths) {
    const std::string& t = p.native();
    out.push_back(t.starts_with(prefix) ? t.substr(prefix.size()) : "?" + t);
  }
  return out;
}

TEST(PathOrder, ComparesComponentByComponent) {
  struct Case {
    const char* a;
    const char* b;
    int expected;  // sign of a <=> b
  };
  // clang-format off
  const Case cases[] = {
      {"a/b", "a//b", 0},
      {"a/b", "a/b/", 0},
      {"a/b", "a/./b", 0},
      {"a/b/.", "a/b", 0},
      {".", "./", 0},
      {"/", "//", 0},
      {"./a", "a", -1},       // a leading "." is a component, before any name
      {"./a", "././a", 0},    // only the first "." counts
      {"/z", "a", -1},        // the root comes first
      {"./a", "../a", -1},    // "." before ".."
      {"../a", "a", -1},      // ".." before names
      {"a/../b", "a/b", -1},
      {"a/b", "a-b", -1},     // "a" is a prefix of "a-b", although '/' > '-'
      {"a/z", "ab", -1},
      {"a", "a/b", -1},       // a prefix sorts first
      {"a/..", "a", 1},
      {"B", "a", -1},         // bytes, not case-folded
      {"z", "\xC3\xA9", -1},  // bytes >= 0x80 after ASCII
      {"", "a", -1},
      {"", ".", -1},
      {"", "", 0},
      {"dir/x.sas7bdat", "dir/x.sas7bdat", 0},
  };
  // clang-format on

  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " <=> " + c.b);
    const auto order = compare_path_order(std::string_view(c.a), std::string_view(c.b));
    EXPECT_EQ((order > 0) - (order < 0), c.expected);
    const auto reverse = compare_path_order(fs::path(c.b), fs::path(c.a));
    EXPECT_EQ((reverse > 0) - (reverse < 0), -c.expected);
  }
}

TEST(PathOrder, AgreesWithTheComponentListsOnEveryShortPath) {
  // Every path of up to four bytes from the bytes that shape components, against every other:
  // the order is the one of their component lists (kind, then name bytes; a prefix first).
  const std::string alphabet = "a./-";
  std::vector<std::string> paths = {""};
  for (std::size_t begin = 0, length = 0; length < 4; ++length) {
    const std::size_t end = paths.size();
    for (std::size_t i = begin; i < end; ++i) {
      for (const char c : alphabet) paths.push_back(paths[i] + c);
    }
    begin = end;
  }
  const auto by_components = [](std::string_view a, std::string_view b) {
    const auto x = path_components(a);
    const auto y = path_components(b);
    return std::lexicographical_compare_three_way(
        x.begin(), x.end(), y.begin(), y.end(), [](const PathComponent& p, const PathComponent& q) {
          if (p.kind != q.kind) return p.kind <=> q.kind;
          return p.name.compare(q.name) <=> 0;
        });
  };
  for (const std::string& a : paths) {
    for (const std::string& b : paths) {
      ASSERT_EQ(compare_path_order(std::string_view(a), std::string_view(b)), by_components(a, b))
          << '"' << a << "\" <=> \"" << b << '"';
    }
  }
}

TEST(PathOrder, SplitsComponents) {
  using K = PathComponent::Kind;
  EXPECT_EQ(
      path_components("//a///./b/../c/"),
      (std::vector<PathComponent>{
          {K::Root, "/"}, {K::Name, "a"}, {K::Name, "b"}, {K::ParentDir, ".."}, {K::Name, "c"}}));
  EXPECT_EQ(path_components("./.././x"),
            (std::vector<PathComponent>{{K::CurDir, "."}, {K::ParentDir, ".."}, {K::Name, "x"}}));
  EXPECT_EQ(path_components(".hidden/.."),
            (std::vector<PathComponent>{{K::Name, ".hidden"}, {K::ParentDir, ".."}}));
  EXPECT_TRUE(path_components("").empty());
}

TEST(PathOrder, StartsWithComponentPrefix) {
  struct Case {
    const char* path;
    const char* prefix;
    bool expected;
  };
  const Case cases[] = {
      {"corpus/raw/a.sas7bdat", "corpus/raw", true},
      {"corpus/rawx/a.sas7bdat", "corpus/raw", false},
      {"corpus/raw", "corpus/raw", true},
      {"corpus/raw", "corpus/raw/", true},
      {"corpus//raw/./a", "corpus/raw", true},
      {"corpus/raw", "corpus/raw/a", false},
      {"./corpus/raw/a", "corpus/raw", false},
      {"corpus/raw/a", "./corpus", false},
      {"/corpus/raw/a", "corpus", false},
      {"/corpus/raw/a", "/", true},
      {"Corpus/raw/a", "corpus", false},
      {"a", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " starts with " + c.prefix);
    EXPECT_EQ(path_starts_with(c.path, c.prefix), c.expected);
  }
}

TEST(Discovery, ExtensionTest) {
  struct Case {
    const char* path;
    bool expected;
  };
  const Case cases[] = {
      {"a.sas7bdat", true},
      {"dir/A.SAS7BDAT", true},
      {"dir/b.Sas7Bdat", true},
      {"..sas7bdat", true},  // two dots: the extension follows the last
      {"x.y.sas7bdat", true},
      {"dir/x.sas7bdat/", true},  // a trailing separator is ignored
      {".sas7bdat", false},       // the only '.' is the first byte
      {"dir/.SAS7BDAT", false},
      {"a.sas7bdat.bak", false},
      {"a.sas7bdatx", false},
      {"a.sas7bda", false},
      {"sas7bdat", false},
      {"a.", false},
      {"..", false},
      {"x.sas7bdat/..", false},
      {"", false},
      {"/", false},
      {"a.sas7bdat\xC5\xBF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(has_sas7bdat_extension(c.path), c.expected);
  }
}

class DiscoveryTree : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = sastest::scratch_dir(std::string(info->test_suite_name()) + "_" + info->name());
  }
  fs::path root_;
};

TEST_F(DiscoveryTree, WalksRecursivelyAndSelectsByExtension) {
  for (const char* name :
       {"b.sas7bdat", "a.SAS7BDAT", "notes.txt", ".sas7bdat", "x.sas7bdat.bak", "noext",
        "dir.sas7bdat/inner.sas7bdat", "sub/c.Sas7Bdat", "sub/deeper/d.sas7bdat", "sub/z.csv"}) {
    write_file(root_ / name);
  }
  fs::create_directories(root_ / "empty");

  CorpusSelection walked;
  ASSERT_TRUE(collect_sas7bdat_files(root_, walked).has_value());
  EXPECT_TRUE(walked.unreadable.empty());
  // Depth first: what a subdirectory holds is appended where its entry is met.
  const Paths& found = walked.files;
  ASSERT_EQ(found.size(), 5u);
  const auto c = std::find(found.begin(), found.end(), root_ / "sub/c.Sas7Bdat");
  const auto d = std::find(found.begin(), found.end(), root_ / "sub/deeper/d.sas7bdat");
  ASSERT_TRUE(c != found.end() && d != found.end());
  EXPECT_EQ(std::abs(c - d), 1);

  auto selected = select_corpus_files(Paths{root_});
  ASSERT_TRUE(selected.has_value()) << selected.error();
  EXPECT_EQ(relative_texts(selected->files, root_),
            (std::vector<std::string>{"a.SAS7BDAT", "b.sas7bdat", "dir.sas7bdat/inner.sas7bdat",
                                      "sub/c.Sas7Bdat", "sub/deeper/d.sas7bdat"}));

  // Files given directly pass the same test; the paths are kept as given.
  selected = select_corpus_files(
      Paths{root_ / "x.sas7bdat.bak", root_ / "sub/c.Sas7Bdat", root_ / "empty", root_ / "noext"});
  ASSERT_TRUE(selected.has_value()) << selected.error();
  EXPECT_EQ(relative_texts(selected->files, root_), (std::vector<std::string>{"sub/c.Sas7Bdat"}));
}

// A directory whose listing takes several reads: every entry is met once, and a subdirectory
// listed late is walked as well.
TEST_F(DiscoveryTree, LargeDirectoriesAreListedWhole) {
  const fs::path dir = root_ / "big";
  fs::create_directories(dir);
  std::vector<std::string> expected;
  const std::string padding(100, 'p');
  for (int i = 0; i < 1500; ++i) {
    char number[8];
    std::snprintf(number, sizeof number, "%04d", i);
    const std::string name = std::string(number) + padding;
    if (i % 7 == 0) {
      write_file(dir / (name + ".sas7bdat"));
      expected.push_back("big/" + name + ".sas7bdat");
    } else {
      write_file(dir / (name + ".txt"));
    }
  }
  write_file(dir / "zz/last.sas7bdat");
  expected.push_back("big/zz/last.sas7bdat");

  auto selected = select_corpus_files(Paths{root_});
  ASSERT_TRUE(selected.has_value()) << selected.error();
  EXPECT_TRUE(selected->unreadable.empty());
  EXPECT_EQ(relative_texts(selected->files, root_), expected);
}

TEST_F(DiscoveryTree, DropsDuplicatesByComponents) {
  write_file(root_ / "corpus/a.sas7bdat");
  write_file(root_ / "corpus/sub/b.sas7bdat");
  const fs::path corpus = root_ / "corpus";
  auto selected = select_corpus_files(
      Paths{corpus, corpus / "sub", fs::path(corpus.native() + "//"), corpus / "sub/b.sas7bdat"});
  ASSERT_TRUE(selected.has_value()) << selected.error();
  EXPECT_EQ(relative_texts(selected->files, root_),
            (std::vector<std::string>{"corpus/a.sas7bdat", "corpus/sub/b.sas7bdat"}));

  // corpus and ./corpus differ in their first component, so each file comes twice.
  const std::string relative = fs::relative(corpus).native();
  selected = select_corpus_files(Paths{fs::path(relative), fs::path("./" + relative)});
  ASSERT_TRUE(selected.has_value()) << selected.error();
  EXPECT_EQ(texts(selected->files),
            (std::vector<std::string>{"./" + relative + "/a.sas7bdat",
                                      "./" + relative + "/sub/b.sas7bdat", relative + "/a.sas7bdat",
                                      relative + "/sub/b.sas7bdat"}));
}

TEST_F(DiscoveryTree, MissingInputStopsTheSelectionWithItsName) {
  write_file(root_ / "a.sas7bdat");
  auto selected = select_corpus_files(Paths{root_, root_ / "missing\xFF"});
  ASSERT_FALSE(selected.has_value());
  EXPECT_EQ(selected.error(), root_.native() + "/missing\xEF\xBF\xBD: No such file or directory");

  CorpusSelection found;
  auto walked = collect_sas7bdat_files(root_ / "missing.sas7bdat", found);
  ASSERT_FALSE(walked.has_value());
  EXPECT_EQ(walked.error(), root_.native() + "/missing.sas7bdat: No such file or directory");
  EXPECT_TRUE(found.empty());

  // An input that is a dangling link does not exist either.
  fs::create_symlink("gone", root_ / "dangling.sas7bdat");
  selected = select_corpus_files(Paths{root_ / "dangling.sas7bdat"});
  ASSERT_FALSE(selected.has_value());
  EXPECT_EQ(selected.error(), root_.native() + "/dangling.sas7bdat: No such file or directory");

  selected = select_corpus_files(Paths{});
  ASSERT_TRUE(selected.has_value());
  EXPECT_TRUE(selected->empty());
}

TEST_F(DiscoveryTree, FollowsLinks) {
  write_file(root_ / "outside/o.sas7bdat");
  write_file(root_ / "corpus/real.sas7bdat");
  fs::create_directory_symlink("../outside", root_ / "corpus/linked");
  fs::create_symlink("real.sas7bdat", root_ / "corpus/alias.sas7bdat");
  auto selected = select_corpus_files(Paths{root_ / "corpus"});
  ASSERT_TRUE(selected.has_value()) << selected.error();
  EXPECT_EQ(relative_texts(selected->files, root_),
            (std::vector<std::string>{"corpus/alias.sas7bdat", "corpus/linked/o.sas7bdat",
                                      "corpus/real.sas7bdat"}));
  EXPECT_TRUE(selected->unreadable.empty());
}

// Entries inside a walked directory that cannot be examined are recorded with a text naming
// them, whatever their name (a dangling link may have led to a directory of data sets), and
// the walk goes on; walking the same directory twice records each once.
TEST_F(DiscoveryTree, UnreadableEntriesAreRecordedAndTheWalkGoesOn) {
  write_file(root_ / "corpus/a.sas7bdat");
  write_file(root_ / "corpus/sub/b.sas7bdat");
  fs::create_symlink("gone.sas7bdat", root_ / "corpus/x.sas7bdat");
  fs::create_symlink("../nowhere", root_ / "corpus/sub/archive");
  fs::create_symlink("loop", root_ / "corpus/loop");
  const fs::path corpus = root_ / "corpus";
  auto selected = select_corpus_files(Paths{corpus, corpus / "sub"});
  ASSERT_TRUE(selected.has_value()) << selected.error();
  EXPECT_EQ(relative_texts(selected->files, root_),
            (std::vector<std::string>{"corpus/a.sas7bdat", "corpus/sub/b.sas7bdat"}));
  const std::string prefix = root_.native() + "/";
  const std::vector<UnreadableEntry> expected = {
      {corpus / "loop", prefix + "corpus/loop: Too many levels of symbolic links"},
      {corpus / "sub/archive", prefix + "corpus/sub/archive: No such file or directory"},
      {corpus / "x.sas7bdat", prefix + "corpus/x.sas7bdat: No such file or directory"},
  };
  EXPECT_EQ(selected->unreadable, expected);
}

// While alive, access rights bind the calling thread even when it runs as root (as in CI): the
// two capabilities that pass over them are lowered from its effective set, and raised again at
// the end. Capabilities belong to a thread, so nothing else in the process is touched.
class AccessRightsBind {
 public:
  AccessRightsBind() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    active_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~AccessRightsBind() {
    if (active_) ::syscall(SYS_capset, &header_, saved_);
  }
  AccessRightsBind(const AccessRightsBind&) = delete;
  AccessRightsBind& operator=(const AccessRightsBind&) = delete;
  [[nodiscard]] bool active() const { return active_; }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool active_ = false;
};

// A directory the walk may not list is recorded; the input itself that cannot be listed ends the
// selection, named.
TEST_F(DiscoveryTree, ADirectoryThatCannotBeListedIsRecorded) {
  write_file(root_ / "corpus/a.sas7bdat");
  write_file(root_ / "corpus/locked/hidden.sas7bdat");
  fs::permissions(root_ / "corpus/locked", fs::perms::none);
  std::expected<CorpusSelection, std::string> selected;
  std::expected<CorpusSelection, std::string> locked_input;
  {
    const AccessRightsBind bind;
    if (!bind.active()) {
      fs::permissions(root_ / "corpus/locked", fs::perms::owner_all);
      GTEST_SKIP() << "access rights cannot be made to bind this thread";
    }
    selected = select_corpus_files(Paths{root_ / "corpus"});
    locked_input = select_corpus_files(Paths{root_ / "corpus/locked"});
  }
  fs::permissions(root_ / "corpus/locked", fs::perms::owner_all);
  ASSERT_TRUE(selected.has_value()) << selected.error();
  EXPECT_EQ(relative_texts(selected->files, root_), std::vector<std::string>{"corpus/a.sas7bdat"});
  const std::vector<UnreadableEntry> expected = {
      {root_ / "corpus/locked", root_.native() + "/corpus/locked: Permission denied"}};
  EXPECT_EQ(selected->unreadable, expected);

  ASSERT_FALSE(locked_input.has_value());
  EXPECT_EQ(locked_input.error(), root_.native() + "/corpus/locked: Permission denied");
}

// A directory that may be listed but not searched: no entry in it can be examined, so every one
// is recorded, whatever its name or kind; the directories beside it are walked as usual.
TEST_F(DiscoveryTree, EntriesOfADirectoryThatCannotBeSearchedAreRecorded) {
  write_file(root_ / "corpus/a.sas7bdat");
  write_file(root_ / "corpus/a.txt");
  write_file(root_ / "corpus/listed/b.sas7bdat");
  write_file(root_ / "corpus/listed/notes.txt");
  write_file(root_ / "corpus/listed/sub/c.sas7bdat");
  fs::permissions(root_ / "corpus/listed", fs::perms::owner_read);
  std::expected<CorpusSelection, std::string> selected;
  {
    const AccessRightsBind bind;
    if (!bind.active()) {
      fs::permissions(root_ / "corpus/listed", fs::perms::owner_all);
      GTEST_SKIP() << "access rights cannot be made to bind this thread";
    }
    selected = select_corpus_files(Paths{root_ / "corpus"});
  }
  fs::permissions(root_ / "corpus/listed", fs::perms::owner_all);
  ASSERT_TRUE(selected.has_value()) << selected.error();
  EXPECT_EQ(relative_texts(selected->files, root_), std::vector<std::string>{"corpus/a.sas7bdat"});
  const std::string listed = root_.native() + "/corpus/listed/";
  const std::vector<UnreadableEntry> expected = {
      {listed + "b.sas7bdat", listed + "b.sas7bdat: Permission denied"},
      {listed + "notes.txt", listed + "notes.txt: Permission denied"},
      {listed + "sub", listed + "sub: Permission denied"},
  };
  EXPECT_EQ(selected->unreadable, expected);
}

TEST_F(DiscoveryTree, LinkCycleIsReportedNotFollowed) {
  struct Case {
    const char* link;
    const char* target;
    const char* expected;  // message with root_ written as {}
  };
  const Case cases[] = {
      {"corpus/self", ".", "directory loop: {}/corpus/self leads back to {}/corpus"},
      {"corpus/sub/up", "../..", "directory loop: {}/corpus/sub/up leads back to {}"},
      {"corpus/sub/back", "..", "directory loop: {}/corpus/sub/back leads back to {}/corpus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    fs::remove_all(root_);
    write_file(root_ / "corpus/sub/a.sas7bdat");
    fs::create_directory_symlink(c.target, root_ / c.link);
    std::string expected = c.expected;
    for (std::size_t at; (at = expected.find("{}")) != std::string::npos;) {
      expected.replace(at, 2, root_.native());
    }
    const fs::path input = std::string_view(c.target) == "../.." ? root_ : root_ / "corpus";
    auto selected = select_corpus_files(Paths{input});
    ASSERT_FALSE(selected.has_value());
    EXPECT_EQ(selected.error(), expected);
  }
}

// Builds `levels` nested directories named `name` below dir with mkdirat, so the tree can be
// deeper than any path the system accepts, and removes it the same way.
class DeepTree {
 public:
  DeepTree(const fs::path& dir, const std::string& name, int levels) : name_(name) {
    int fd = ::open(dir.c_str(), O_DIRECTORY | O_RDONLY);
    fds_.push_back(fd);
    for (int i = 0; i < levels; ++i) {
      EXPECT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
      fd = ::openat(fd, name.c_str(), O_DIRECTORY | O_RDONLY);
      EXPECT_GE(fd, 0);
      fds_.push_back(fd);
    }
    const int file = ::openat(fd, "leaf.sas7bdat", O_CREAT | O_WRONLY, 0644);
    ::close(file);
  }
  ~DeepTree() {
    ::unlinkat(fds_.back(), "leaf.sas7bdat", 0);
    for (std::size_t i = fds_.size() - 1; i > 0; --i) {
      ::close(fds_[i]);
      ::unlinkat(fds_[i - 1], name_.c_str(), AT_REMOVEDIR);
    }
    ::close(fds_.front());
  }

 private:
  std::string name_;
  std::vector<int> fds_;
};

TEST_F(DiscoveryTree, DeepTrees) {
  {
    // Deep but within the system's path length: walked to the bottom.
    DeepTree tree(root_, "d", 500);
    auto selected = select_corpus_files(Paths{root_});
    ASSERT_TRUE(selected.has_value()) << selected.error();
    ASSERT_EQ(selected->files.size(), 1u);
    EXPECT_TRUE(selected->unreadable.empty());
    EXPECT_EQ(path_components(selected->files.front().native()).size(),
              path_components(root_.native()).size() + 501);
  }
  {
    // Deeper than any path the system accepts: the first path past the limit is recorded, named,
    // and the walk goes on with its neighbours. No crash.
    write_file(root_ / "beside.sas7bdat");
    DeepTree tree(root_, std::string(200, 'n'), 30);
    auto selected = select_corpus_files(Paths{root_});
    ASSERT_TRUE(selected.has_value()) << selected.error();
    EXPECT_EQ(relative_texts(selected->files, root_), std::vector<std::string>{"beside.sas7bdat"});
    ASSERT_EQ(selected->unreadable.size(), 1u);
    const UnreadableEntry& entry = selected->unreadable.front();
    EXPECT_GT(entry.path.native().size(), std::size_t{PATH_MAX});
    EXPECT_EQ(entry.message, entry.path.native() + ": File name too long");
  }
}

class FailedFrom : public DiscoveryTree {
 protected:
  fs::path report(std::string_view csv) {
    const fs::path path = root_ / "report.csv";
    write_file(path, csv);
    return path;
  }
};

TEST_F(FailedFrom, SelectsFailedRows) {
  const fs::path path = report(
      "path,file_name,status,error\n"
      "z/b.sas7bdat,b,error,\"header error: x, y\"\r\n"
      "z/a.sas7bdat,a,error,io error\r"
      "z/p.sas7bdat,p,profiled,\n"
      "z/c.sas7bdat,c,Error,x\n"
      "z/d.sas7bdat,d, error,x\n"
      ",e,error,x\n"
      "z/a.sas7bdat,a,error,again\n"
      "z//a.sas7bdat,a,error,same components\n"
      "\"q/with,comma.sas7bdat\",q,error,x\n"
      "short\n"
      "z/f.sas7bdat,f\n"
      "z/g.sas7bdat,g,error\n"
      " z/h.sas7bdat,h,error\n");
  auto selected = read_failed_from(path, {});
  ASSERT_TRUE(selected.has_value()) << selected.error();
  EXPECT_EQ(texts(*selected),
            (std::vector<std::string>{" z/h.sas7bdat", "q/with,comma.sas7bdat", "z/a.sas7bdat",
                                      "z/b.sas7bdat", "z/g.sas7bdat"}));
}

// A report made on the fly, such as the pipe of a shell's process substitution, is read too.
TEST_F(FailedFrom, ReadsAReportFromAPipe) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::thread writer([&] {
    const std::string_view csv = "status,path\nerror,z/a.sas7bdat\nprofiled,z/b.sas7bdat\n";
    EXPECT_EQ(::write(ends[1], csv.data(), csv.size()), static_cast<ssize_t>(csv.size()));
    ::close(ends[1]);
  });
  auto selected = read_failed_from("/dev/fd/" + std::to_string(ends[0]), {});
  writer.join();
  ::close(ends[0]);
  ASSERT_TRUE(selected.has_value()) << selected.error();
  EXPECT_EQ(texts(*selected), std::vector<std::string>{"z/a.sas7bdat"});
}

// A failed path that is a directory now (an entry a walk could not list before) is walked again,
// and is an unreadable entry again while it still cannot be listed; other paths stay files.
TEST_F(FailedFrom, DirectoriesAmongTheFailedPathsAreWalked) {
  write_file(root_ / "corpus/locked/a.sas7bdat");
  write_file(root_ / "corpus/locked/notes.txt");
  const Paths failed = {root_ / "corpus/locked", root_ / "corpus/x.sas7bdat",
                        root_ / "corpus/locked/a.sas7bdat"};
  const CorpusSelection selected = select_failed_paths(failed);
  EXPECT_EQ(relative_texts(selected.files, root_),
            (std::vector<std::string>{"corpus/locked/a.sas7bdat", "corpus/x.sas7bdat"}));
  EXPECT_TRUE(selected.unreadable.empty());

  fs::permissions(root_ / "corpus/locked", fs::perms::none);
  CorpusSelection still_locked;
  {
    const AccessRightsBind bind;
    if (!bind.active()) {
      fs::permissions(root_ / "corpus/locked", fs::perms::owner_all);
      GTEST_SKIP() << "access rights cannot be made to bind this thread";
    }
    still_locked = select_failed_paths({root_ / "corpus/locked"});
  }
  fs::permissions(root_ / "corpus/locked", fs::perms::owner_all);
  EXPECT_TRUE(still_locked.files.empty());
  const std::vector<UnreadableEntry> expected = {
      {root_ / "corpus/locked", root_.native() + "/corpus/locked: Permission denied"}};
  EXPECT_EQ(still_locked.unreadable, expected);
}

TEST_F(FailedFrom, FiltersByInputs) {
  const fs::path path = report(
      "status,path\n"
      "error,corpus/raw/a.sas7bdat\n"
      "error,corpus/rawx/a.sas7bdat\n"
      "error,corpus/raw\n"
      "error,other/b.sas7bdat\n"
      "error,./corpus/raw/c.sas7bdat\n"
      "error,caf\xEF\xBF\xBD/d.sas7bdat\n");
  struct Case {
    Paths inputs;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{},
       {"./corpus/raw/c.sas7bdat", "caf\xEF\xBF\xBD/d.sas7bdat", "corpus/raw",
        "corpus/raw/a.sas7bdat", "corpus/rawx/a.sas7bdat", "other/b.sas7bdat"}},
      // The report holds the text of each path, so an input is compared as text.
      {{"caf\xE9"}, {"caf\xEF\xBF\xBD/d.sas7bdat"}},
      {{"corpus/raw"}, {"corpus/raw", "corpus/raw/a.sas7bdat"}},
      {{"corpus/raw/", "other"}, {"corpus/raw", "corpus/raw/a.sas7bdat", "other/b.sas7bdat"}},
      {{"./corpus"}, {"./corpus/raw/c.sas7bdat"}},
      {{"nowhere"}, {}},
  };
  for (const Case& c : cases) {
    auto selected = read_failed_from(path, c.inputs);
    ASSERT_TRUE(selected.has_value()) << selected.error();
    EXPECT_EQ(texts(*selected), c.expected);
  }
}

TEST_F(FailedFrom, ReportErrors) {
  struct Case {
    std::string csv;
    std::string expected;  // {} is the report path; empty for success without rows
  };
  const std::vector<Case> cases = {
      {"", "{} does not contain a status column"},
      {"Status,path\nerror,a.sas7bdat\n", "{} does not contain a status column"},
      {"status,Path\nerror,a.sas7bdat\n", "{} does not contain a path column"},
      {"path,status\n", ""},
      {"status,path\n", ""},
      {"status,pa\xFFth\n", "failed to read CSV headers from {}: "},
      {"status,path\nerror,a\xFF.sas7bdat\n", "failed to read CSV row from {}: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.csv);
    const fs::path path = report(c.csv);
    auto selected = read_failed_from(path, {});
    std::string expected = c.expected;
    if (const auto at = expected.find("{}"); at != std::string::npos) {
      expected.replace(at, 2, path.native());
    }
    if (expected.empty()) {
      ASSERT_TRUE(selected.has_value()) << selected.error();
      EXPECT_TRUE(selected->empty());
    } else if (expected.ends_with(": ")) {
      ASSERT_FALSE(selected.has_value());
      EXPECT_TRUE(selected.error().starts_with(expected)) << selected.error();
      EXPECT_GT(selected.error().size(), expected.size());  // the reader's description follows
    } else {
      ASSERT_FALSE(selected.has_value());
      EXPECT_EQ(selected.error(), expected);
    }
  }

  auto missing = read_failed_from(root_ / "gone\xFF.csv", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "failed to read " + root_.native() +
                                 "/gone\xEF\xBF\xBD.csv: No such file or directory");
}

TEST_F(DiscoveryTree, WorkItemsLargestFirstThenPathOrder) {
  write_file(root_ / "b", std::string(10, 'x'));
  write_file(root_ / "c");
  write_file(root_ / "a", std::string(10, 'x'));
  write_file(root_ / "big", std::string(11, 'x'));
  const Paths files = {root_ / "b", root_ / "c", root_ / "missing", root_ / "a", root_ / "big"};
  const std::vector<WorkItem> items = build_work_items(files);
  const std::vector<WorkItem> expected = {
      {root_ / "big", 11, 11, {}}, {root_ / "a", 10, 10, {}},     {root_ / "b", 10, 10, {}},
      {root_ / "c", 0, 1, {}},     {root_ / "missing", 0, 1, {}},
  };
  EXPECT_EQ(items, expected);
  EXPECT_TRUE(build_work_items(Paths{}).empty());

  // Unreadable entries weigh 1 and take their place among the empty files by path.
  const std::vector<UnreadableEntry> unreadable = {{root_ / "bb", "bb: Permission denied"}};
  const std::vector<WorkItem> with_entries = build_work_items(files, unreadable);
  const std::vector<WorkItem> expected_with_entries = {
      {root_ / "big", 11, 11, {}}, {root_ / "a", 10, 10, {}},
      {root_ / "b", 10, 10, {}},   {root_ / "bb", 0, 1, "bb: Permission denied"},
      {root_ / "c", 0, 1, {}},     {root_ / "missing", 0, 1, {}},
  };
  EXPECT_EQ(with_entries, expected_with_entries);

  // In path order (listgauge's order), the same items with the entries among the files.
  const std::vector<WorkItem> by_path = work_items_in_path_order(CorpusSelection{
      {root_ / "c", root_ / "big", root_ / "a"}, {{root_ / "bb", "bb: Permission denied"}}});
  const std::vector<WorkItem> expected_by_path = {
      {root_ / "a", 10, 10, {}},
      {root_ / "bb", 0, 1, "bb: Permission denied"},
      {root_ / "big", 11, 11, {}},
      {root_ / "c", 0, 1, {}},
  };
  EXPECT_EQ(by_path, expected_by_path);
  EXPECT_EQ(work_item_for(root_ / "big"), (WorkItem{root_ / "big", 11, 11, {}}));
}

}  // namespace
}  // namespace profiler
