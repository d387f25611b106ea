/*
 * Keeps a process-wide set of ForkGuarded objects and runs their hooks around fork() through
 * pthread_atfork handlers. The prepare handler locks the set's mutex and calls each before_fork.
 * The parent and child handlers call their hook on each object and then unlock, so the set cannot
 * change during a fork.
 */
#include "core/fork_guard.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <mutex>
#include <set>

namespace orvane::core {

namespace {

struct Registry {
  std::mutex mutex;
  std::set<ForkGuarded*> objects;
};

// Never destroyed: a fork may come while static objects are being taken apart at exit.
Registry& registry() {
  // The static initialiser runs once, so the handlers are registered once however often registry
  // is called.
  static Registry* r = [] {
    auto* made = new Registry;
    pthread_atfork(
        [] {
          registry().mutex.lock();
          for (ForkGuarded* o : registry().objects) o->before_fork();
        },
        [] {
          // The mutex taken in the prepare handler is still held here, in the forking thread, in
          // parent and child alike.
          for (ForkGuarded* o : registry().objects) o->after_fork_in_parent();
          registry().mutex.unlock();
        },
        [] {
          for (ForkGuarded* o : registry().objects) o->after_fork_in_child();
          registry().mutex.unlock();
        });
    return made;
  }();
  return *r;
}

}  // namespace

void guard_fork(ForkGuarded* object) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.objects.insert(object);
}

void unguard_fork(ForkGuarded* object) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.objects.erase(object);
}

void let_go(int fd) {
  // dup3 replaces fd in one step, so the number never becomes free for another open in between.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  ::dup3(null, fd, O_CLOEXEC);
  ::close(null);
}

void close_on_exec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

}  // namespace orvane::core
