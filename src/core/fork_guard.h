#pragma once
// Objects whose descriptors and locks are shared with threads of their own. After fork() only
// the forking thread exists in the child: each registered object there lets go of its
// descriptors (the parent keeps serving them) and remakes its locks.
namespace orvane::core {

class ForkGuarded {
 public:
  virtual ~ForkGuarded() = default;
  // In the forking thread before fork(): take the locks whose state the child must see whole.
  virtual void before_fork() {}
  virtual void after_fork_in_parent() {}
  virtual void after_fork_in_child() = 0;
};

// Call once the object is fully built, and again before it is taken apart.
void guard_fork(ForkGuarded* object);
void unguard_fork(ForkGuarded* object);

// Makes `fd` refer to /dev/null: the process lets go of the socket it referred to, while the
// number stays taken by its owner, which closes it later as usual.
void let_go(int fd);
// Keeps `fd` out of programs this process executes.
void close_on_exec(int fd);

}  // namespace orvane::core
