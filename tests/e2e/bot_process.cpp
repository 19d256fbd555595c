/*
 * Runs the service binary as a child process for end-to-end tests, and prepares the configuration
 * root it reads. ConfigRoot clears and fills the folder under QX_E2E_ROOT. BotProcess spawns the
 * binary with stdout and stderr on pipes; a reader thread appends both into out_ and err_, and a
 * reaper thread waits for the exit and records the status. Both threads take mutex_ and notify
 * changed_, so the wait methods wake on new output or on the exit.
 */
#include "bot_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

extern char** environ;

namespace qx_e2e {

namespace fs = std::filesystem;

fs::path ConfigRoot::root() { return QX_E2E_ROOT; }

fs::path ConfigRoot::file(const std::string& relative) { return root() / "zorvo" / relative; }

void ConfigRoot::reset(bool deployed) {
  fs::remove_all(root());
  fs::create_directories(root());
  // A deployed root holds an empty configuration.json at its top and an empty zorvo folder.
  if (deployed) {
    std::ofstream(root() / "configuration.json") << "{}";
    fs::create_directories(root() / "zorvo");
  }
}

void ConfigRoot::write(const std::string& relative, const std::string& content) {
  fs::create_directories(file(relative).parent_path());
  std::ofstream out(file(relative), std::ios::binary | std::ios::trunc);
  out << content;
  // The stream is checked after writing, so a failed open or write throws instead of leaving a
  // short file unnoticed.
  if (!out) throw std::runtime_error("cannot write " + file(relative).string());
}

std::string ConfigRoot::read(const std::string& relative) {
  std::ifstream in(file(relative), std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void ConfigRoot::write_configuration(const std::string& token, const std::string& password,
                                     const std::string& api_url, std::optional<bool> enabled) {
  nlohmann::json config = nlohmann::json::object();
  // Empty strings and an unset enabled are left out of the file, so tests can start the service
  // without a key.
  if (!token.empty()) config["telegram_api_key"] = token;
  if (!password.empty()) config["password"] = password;
  if (!api_url.empty()) config["telegram_api_url"] = api_url;
  if (enabled) config["enabled"] = *enabled;
  write("configuration.json", config.dump());
}

std::size_t occurrences(const std::string& haystack, const std::string& needle) {
  // An empty needle would match at every position without advancing, so it counts as zero.
  if (needle.empty()) return 0;
  std::size_t n = 0;
  // Matches do not overlap: "aaa" holds "aa" once.
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size())) ++n;
  return n;
}

BotProcess::BotProcess(std::vector<std::string> arguments, fs::path sudo_log,
                       std::vector<std::string> extra_environment, std::vector<std::string> launcher) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // The inherited PATH and any QX_FAKE_SUDO_ variables are dropped, so the child sees only the
    // values set below.
    if (text.starts_with("PATH=") || text.starts_with("QX_FAKE_SUDO_")) continue;
    environment.push_back(text);
  }
  const char* path = std::getenv("PATH");
  // The fake sudo folder comes first in PATH so its sudo is found before any other; without an
  // inherited PATH the two standard bin folders follow it.
  environment.push_back(std::string("PATH=") + QX_FAKE_SUDO_DIR + ":" + (path ? path : "/usr/bin:/bin"));
  if (!sudo_log.empty()) environment.push_back("QX_FAKE_SUDO_LOG=" + sudo_log.string());
  for (auto& entry : extra_environment) environment.push_back(std::move(entry));

  arguments.insert(arguments.begin(), QX_ZORVO_BINARY);
  // The binary is inserted first and the launcher then before it, giving: launcher words, binary,
  // arguments.
  arguments.insert(arguments.begin(), launcher.begin(), launcher.end());
  std::vector<char*> argv;
  // The pointers point into strings in arguments and environment, which stay unchanged until
  // posix_spawn has returned.
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC keeps the child from inheriting the originals, so it holds only the copies made by
  // dup2.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  }
  // The threads start only after a successful spawn; on failure both read ends were already closed
  // above.
  reader_ = std::thread([this, out = out_pipe[0], err = err_pipe[0]] { read_pipes(out, err); });
  reaper_ = std::thread([this] { reap(); });
}

BotProcess::~BotProcess() {
  kill();
  // kill makes wait4 return so the reaper ends, and the child's exit closes the pipes so the
  // reader ends.
  if (reaper_.joinable()) reaper_.join();
  if (reader_.joinable()) reader_.join();
}

void BotProcess::kill() {
  std::unique_lock lock(mutex_);
  // The child is signalled only while no status is recorded, so a pid that was already reaped is
  // not signalled.
  if (!status_) ::kill(pid_, SIGKILL);
}

void BotProcess::read_pipes(int out_fd, int err_fd) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open = 2;
  char buffer[4096];
  while (open > 0) {
    // A timeout of -1 blocks until either pipe is readable or closes; an interrupted poll is
    // retried.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        std::scoped_lock lock(mutex_);
        (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  std::scoped_lock lock(mutex_);
  // Set only after both pipes have ended, so wait_exit also waits for the last output.
  pipes_closed_ = true;
  changed_.notify_all();
}

void BotProcess::reap() {
  int status = 0;
  rusage usage {};
  // wait4 is retried when interrupted; it also fills usage for the peak memory below.
  while (::wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  std::scoped_lock lock(mutex_);
  peak_resident_kib_ = usage.ru_maxrss;
  // Exit code, or 128 plus the signal number as shells report it: SIGKILL gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  changed_.notify_all();
}

std::optional<int> BotProcess::wait_exit(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Ended, and everything it wrote has been read.
  if (!changed_.wait_for(lock, timeout, [this] { return status_.has_value() && pipes_closed_; })) return std::nullopt;
  return status_;
}

bool BotProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout, std::size_t from) {
  std::unique_lock lock(mutex_);
  // from skips output before that offset, so text printed earlier does not satisfy the wait.
  return changed_.wait_for(lock, timeout, [&] { return out_.find(text, from) != std::string::npos; });
}

bool BotProcess::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    // The condition runs without the lock, so it may call output(), errors() or count(), which
    // lock mutex_ themselves. It is rechecked at least every 20 ms, so conditions on other state
    // are polled too.
    lock.unlock();
    if (condition()) return true;
    lock.lock();
    if (std::chrono::steady_clock::now() >= deadline) return false;
    changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + 20ms));
  }
}

std::string BotProcess::output() const {
  std::scoped_lock lock(mutex_);
  return out_;
}

std::string BotProcess::errors() const {
  std::scoped_lock lock(mutex_);
  return err_;
}

std::optional<long> BotProcess::peak_resident_kib() const {
  std::scoped_lock lock(mutex_);
  // The peak is known only once the reaper has recorded the exit. ru_maxrss is in kilobytes on
  // Linux.
  if (!status_) return std::nullopt;
  return peak_resident_kib_;
}

std::size_t BotProcess::count(const std::string& text) const {
  std::scoped_lock lock(mutex_);
  // Counts non-overlapping occurrences in everything read from stdout so far.
  return occurrences(out_, text);
}

}  // namespace qx_e2e
