// Inputs shared by the command-line tests that feed the programs what is not a plain data set:
// a data set one of whose rows cannot be decoded, runs bounded in time (for inputs that used to
// block), and runs in which access rights bind even the superuser.
#pragma once

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/sas_compress.h"
#include "support/sas_writer.h"

namespace sastest {

// A data set of 1000 RLE-compressed rows (id, name, date) whose row 500 is stored as a cut RLE
// stream: opening succeeds, while any read that decodes row 500 fails with a compression error.
// With 256 sample rows the row lies in the middle window, so sampling reads it.
inline void write_dataset_with_broken_row(const std::filesystem::path& path) {
  DatasetRecipe table;
  table.header.table_name = "BROKEN";
  table.columns = {numeric("id"), string("name", 12), numeric("when", "DATE9.")};
  for (int i = 0; i < 1000; ++i) {
    table.rows.push_back({static_cast<double>(i), std::string("row"), 20000.0 + i});
  }
  table.storage = RowStorage::Compressed;
  table.compressor = [](std::span<const std::uint8_t> row) {
    Bytes packed = rle_compress(row);
    double id = 0;
    std::memcpy(&id, row.data(), sizeof id);
    if (id == 500) packed.resize(2);
    return packed;
  };
  std::filesystem::create_directories(path.parent_path());
  write_file(path, build_dataset(table));
}

// Runs the program, ended after `seconds` (exit status 124 then) so that a program that waits
// for ever fails the test instead of hanging it.
inline ProgramRun run_with_timeout(const std::string& program, const std::vector<std::string>& args,
                                   const std::filesystem::path& cwd, int seconds = 60) {
  std::vector<std::string> command = {std::to_string(seconds), program};
  command.insert(command.end(), args.begin(), args.end());
  return run_program("/usr/bin/timeout", command, cwd);
}

// Runs the program so that access rights bind it: as it is for an ordinary user, and for the
// superuser (as in CI) without the capabilities that pass over them. None when the system does
// not allow dropping them.
inline std::optional<ProgramRun> run_bound_by_access_rights(const std::string& program,
                                                            const std::vector<std::string>& args,
                                                            const std::filesystem::path& cwd) {
  if (::geteuid() != 0) return run_program(program, args, cwd);
  const std::vector<std::string> drop = {"--bounding-set", "-dac_override,-dac_read_search"};
  std::vector<std::string> probe = drop;
  probe.push_back("/bin/true");
  if (run_program("/usr/bin/setpriv", probe, cwd).exit_status != 0) return std::nullopt;
  std::vector<std::string> command = drop;
  command.push_back(program);
  command.insert(command.end(), args.begin(), args.end());
  return run_program("/usr/bin/setpriv", command, cwd);
}

}  // namespace sastest
