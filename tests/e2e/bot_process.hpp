// Runs the real qx-zorvo binary for the end-to-end tests, the demo and the
// benchmark: a fresh configuration root, the process with its standard output
// and error captured, and waits on what it prints or on its end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qx_e2e {

using namespace std::chrono_literals;

// The configuration root the binary under test was built with.
class ConfigRoot {
 public:
  // Wipes the root and lays it out anew: the deployment marker and the empty
  // folder "zorvo/" (unless told otherwise).
  static void reset(bool deployed = true);
  static std::filesystem::path root();
  static std::filesystem::path file(const std::string& relative);  // under "zorvo/"
  static void write(const std::string& relative, const std::string& content);
  static std::string read(const std::string& relative);
  // A configuration holding the token, the password, the Bot API address and
  // the relay switch; an empty text leaves its key out.
  static void write_configuration(const std::string& token, const std::string& password,
                                  const std::string& api_url, std::optional<bool> enabled);
};

class BotProcess {
 public:
  // Starts the binary with these arguments, with the fake sudo first on PATH
  // writing to `sudo_log` (when given) and the extra environment entries.
  // A `launcher` (a program by its full path and its arguments) runs first
  // and is handed the binary and its arguments to run in its place.
  explicit BotProcess(std::vector<std::string> arguments, std::filesystem::path sudo_log = {},
                      std::vector<std::string> extra_environment = {}, std::vector<std::string> launcher = {});
  ~BotProcess();
  BotProcess(const BotProcess&) = delete;
  BotProcess& operator=(const BotProcess&) = delete;

  // The exit status (or 128 + signal), once the process ended within the time.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 20s);
  // True once standard output holds the text (searched from `from` on).
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = 20s, std::size_t from = 0);
  // True once the predicate holds, checked whenever output arrives and at
  // least every 20 ms (for conditions outside the process).
  bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s);
  std::string output() const;
  std::string errors() const;
  std::size_t count(const std::string& text) const;
  // The most memory the process held resident, in KiB, once it has ended.
  std::optional<long> peak_resident_kib() const;
  pid_t pid() const { return pid_; }
  void kill();

 private:
  void read_pipes(int out_fd, int err_fd);
  void reap();

  pid_t pid_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
  long peak_resident_kib_ = 0;
  bool pipes_closed_ = false;
  std::thread reader_;
  std::thread reaper_;
};

// Counts the occurrences of `needle` in `haystack`.
std::size_t occurrences(const std::string& haystack, const std::string& needle);

}  // namespace qx_e2e
