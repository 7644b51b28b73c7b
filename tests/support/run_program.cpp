/*
 * Runs a program as a child process with stdin read from /dev/null and stdout and stderr captured
 * through two pipes, then waits for it and records how it ended. The parent drains both pipes
 * together until the child closes them, and only then reaps it. A failure to make the pipes, to
 * fork, to set up the child or to exec gives exit status 127, with a message in the captured error
 * text where one can be written.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace sastest {

namespace {

// A descriptor of -1 is not closed, and the descriptor is set to -1 so a second call does nothing.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads both pipes until each is closed, so that neither child stream can block on a full pipe.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  std::array<pollfd, 2> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
  std::array<std::string*, 2> sinks{&out, &err};
  std::array<char, 65536> buffer{};
  int open_count = 2;
  while (open_count > 0) {
    // Waits with no timeout; poll ignores entries with a negative fd, so closed streams are no
    // longer watched. An interrupted poll is retried, and any other failure stops reading.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      // Zero bytes means the child's end is closed, which is also what a hangup leads to, so that
      // stream is closed and counted out; a read error is handled the same way.
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
    }
  }
}

}  // namespace

ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const RunOptions& options) {
  ProgramRun run;
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  const std::string program_text = program.string();
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program_text.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const std::string dir = options.working_dir ? options.working_dir->string() : std::string();

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // O_CLOEXEC keeps all four pipe ends out of the executed program; the copies dup2 makes on
  // descriptors 1 and 2 do not carry the flag, so only those survive exec.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    run.exit_status = 127;
    run.err = std::string("pipe failed: ") + std::strerror(errno);
    for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]}) close_fd(*fd);
    return run;
  }

  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child gets no input: stdin comes from /dev/null, while stdout and stderr go to the
    // pipes' write ends.
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd < 0 || ::dup2(null_fd, STDIN_FILENO) < 0 ||
        ::dup2(out_pipe[1], STDOUT_FILENO) < 0 || ::dup2(err_pipe[1], STDERR_FILENO) < 0) {
      ::_exit(127);
    }
    // execv takes the path as given, with no PATH search, and returns only when it fails.
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execv(program_text.c_str(), argv.data());
    static constexpr char kFailed[] = "exec failed\n";
    // stderr is the error pipe by now, so this message ends up in run.err; _exit skips exit
    // handlers and buffer flushing inherited from the parent.
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kFailed, sizeof kFailed - 1);
    ::_exit(127);
  }
  // The parent must drop its write ends before draining, or reads would never see end of file
  // while it holds them; this comes before the fork check so a failed fork closes them too.
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (pid < 0) {
    run.exit_status = 127;
    run.err = std::string("fork failed: ") + std::strerror(errno);
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    return run;
  }

  drain(out_pipe[0], err_pipe[0], run.out, run.err);
  int status = 0;
  // An interrupted waitpid is retried; any other failure returns what was captured with no status
  // read.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return run;
  }
  // A normal exit sets exit_status, and death by a signal sets signal instead.
  if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}

ProgramRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::filesystem::path& working_dir) {
  RunOptions options;
  // An empty path leaves working_dir unset, so the child stays in the current directory.
  if (!working_dir.empty()) options.working_dir = working_dir;
  return run_program(program, args, options);
}

}  // namespace sastest
