// Runs a built program as a child process for command-line tests: given arguments, standard
// input from /dev/null, an optional working folder; captures its exit status, standard output
// and standard error in full.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sastest {

struct ProgramRun {
  int exit_status = -1;  // the status passed to exit, or -1 when the program did not exit
  int signal = 0;        // the signal that ended the program, or 0
  std::string out;       // everything written to standard output
  std::string err;       // everything written to standard error
};

struct RunOptions {
  std::optional<std::filesystem::path> working_dir;  // default: the test's own
};

// Starts `program` with `args` (without the program name) and waits for it to end. A program
// that cannot be started ends with exit status 127 and a text on `err`.
ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const RunOptions& options = {});
// The same in the folder `working_dir` (the test's own when empty).
ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::filesystem::path& working_dir);

}  // namespace sastest
