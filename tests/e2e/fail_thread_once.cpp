// Preloaded (LD_PRELOAD) into the binary under test: the first thread that
// any thread but the main one asks for cannot be created (EAGAIN), as when
// the service has reached its thread limit (systemd's TasksMax). Every other
// creation goes through. In the bot with one registered core that first
// creation is made by the connector's first connection attempt.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {
std::atomic<bool> failed{false};
}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (gettid() != getpid() && !failed.exchange(true)) return EAGAIN;
  return real(thread, attr, start, arg);
}
