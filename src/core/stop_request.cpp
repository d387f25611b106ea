#include "core/stop_request.h"

#include <cerrno>
#include <csignal>
#include <system_error>

namespace orvane::core {

namespace {

volatile std::sig_atomic_t stop_asked = 0;

extern "C" void ask_to_stop(int) { stop_asked = 1; }

}  // namespace

StopRequest::StopRequest(int signal) : signal_(signal) {
  stop_asked = 0;
  struct sigaction action {};
  action.sa_handler = ask_to_stop;
  sigemptyset(&action.sa_mask);
  // Interrupted system calls resume: nothing is left half done by the signal.
  action.sa_flags = SA_RESTART;
  if (sigaction(signal_, &action, &previous_) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot handle signal");
}

StopRequest::~StopRequest() { sigaction(signal_, &previous_, nullptr); }

bool StopRequest::asked() const { return stop_asked != 0; }

}  // namespace orvane::core
