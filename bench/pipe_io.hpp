// The child process that runs a benchmark's fakes, and whole reads and
// writes on the pipes between the two: false once the other end is gone.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

inline bool read_all(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, bytes, size);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

inline bool write_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A child with a pipe each way: what it writes to its `out` (its ports) the
// parent reads from `from_child`; what the parent writes to `to_child` (its
// requests, or nothing until closing it says "quit") it reads from its `in`.
struct Child {
  pid_t pid = -1;  // -1 when no child could be started
  int from_child = -1;
  int to_child = -1;
};

// Forks a child that runs `serve(out, in)`, which must not return; call it
// before any thread exists.
template <typename Serve>
Child fork_child(Serve&& serve) {
  int out[2], in[2];
  if (pipe(out) != 0 || pipe(in) != 0) return {};
  const pid_t pid = fork();
  if (pid < 0) return {};
  if (pid == 0) {
    close(out[0]);
    close(in[1]);
    serve(out[1], in[0]);
    _exit(1);
  }
  close(out[1]);
  close(in[0]);
  return {pid, out[0], in[1]};
}
