#include "core/stop_request.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <system_error>

namespace orvane::core {

namespace {

volatile std::sig_atomic_t stop_asked = 0;

// The signal of the request in force (0 when none) and its handling before.
int taken_signal = 0;
struct sigaction previous {};

extern "C" void ask_to_stop(int) { stop_asked = 1; }

void give_back() {
  if (taken_signal == 0) return;
  sigaction(taken_signal, &previous, nullptr);
  taken_signal = 0;
}

}  // namespace

StopRequest::StopRequest(int signal) {
  static std::once_flag forks;
  std::call_once(forks, [] { pthread_atfork(nullptr, nullptr, give_back); });
  stop_asked = 0;
  struct sigaction action {};
  action.sa_handler = ask_to_stop;
  sigemptyset(&action.sa_mask);
  // Interrupted system calls resume: nothing is left half done by the signal.
  action.sa_flags = SA_RESTART;
  if (sigaction(signal, &action, &previous) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot handle signal");
  taken_signal = signal;
}

StopRequest::~StopRequest() { give_back(); }

bool StopRequest::asked() const { return stop_asked != 0; }

}  // namespace orvane::core
