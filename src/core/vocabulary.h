#pragma once
// The words the modules and the Python server and client share, each written here once. The
// modules export them (orvane.factory.STATUS, QUEUES and MONITORS; orvane.bases.taskdef.STATES)
// and Python names them from there. All are kept word for word: the shared state, the record
// index, the logs and the clients read them as they stand.

namespace orvane::words {

// The pipeline's status: the shared state's "status". Not the task states below.
namespace status {
inline constexpr const char* kRunning = "RUNNING";
inline constexpr const char* kPending = "PENDING";      // suspended: the executors wait
inline constexpr const char* kCanceling = "CANCELING";  // spelt so (one l): executors discard input
inline constexpr const char* kShutdown = "SHUTDOWN";    // an executor stopped: the loops end
inline constexpr const char* kWords[] = {kRunning, kPending, kCanceling, kShutdown};
}  // namespace status

// A task's state, in its record and in the record index.
namespace state {
inline constexpr const char* kPending = "Pending";  // submitted, not yet started
inline constexpr const char* kRunning = "Running";
inline constexpr const char* kFinished = "Finished";
inline constexpr const char* kFailed = "Failed";
inline constexpr const char* kCanceled = "Canceled";  // spelt so (one l) in stored records
inline constexpr const char* kArchived = "Archived";  // finished, its data all saved
inline constexpr const char* kWords[] = {kPending, kRunning, kFinished, kFailed, kCanceled, kArchived};
// The states a task does not leave: cancelling it has nothing to do.
inline constexpr const char* kSettled[] = {kCanceled, kFailed, kFinished, kArchived};
}  // namespace state

// The account manager's shared message queues. A user's own queue is named after the user, so
// no user may take one of these names (the administrator's queue is "admin").
namespace queue {
inline constexpr const char* kAdmin = "admin";      // every status entry, for the administrator
inline constexpr const char* kRuntime = "runtime";  // the status entry of the latest step
inline constexpr const char* kProfile = "profile";  // the stage times of a task's first steps
inline constexpr const char* kMemory = "memory";    // the memory log
inline constexpr const char* kAll = "all";  // no queue: names every queue (every registry, every connection)
inline constexpr const char* kWords[] = {kAdmin, kRuntime, kProfile, kMemory, kAll};
}  // namespace queue

// The factory's loops and the monitor threads that repeat them.
struct Monitor {
  const char* key;        // its name among the exported monitors
  const char* loop;       // the factory's loop method
  const char* attribute;  // the factory's attribute holding the thread
  const char* thread;     // the thread's name
};
namespace monitor {
inline constexpr Monitor kTask{"TASK", "_taskx", "tth", "T/Monitor"};
inline constexpr Monitor kInstruction{"INSTRUCTION", "_instx", "ith", "I/Monitor"};
// Its thread shuts the server down when it sees the status SHUTDOWN.
inline constexpr Monitor kWatch{"WATCH", "_watch", "wth", "W/Monitor"};
inline constexpr Monitor kFinal{"FINAL", "_final", "fth", "F/Monitor"};
// In the order build starts them.
inline constexpr Monitor kLoops[] = {kTask, kInstruction, kWatch, kFinal};
}  // namespace monitor

}  // namespace orvane::words
