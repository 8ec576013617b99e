// SIGTERM as a request to stop: the handler only records it, and the long
// steps of a command poll it, end their children and undo what they changed.
#pragma once

namespace qorvane {

// From the first call on, SIGTERM sets the request instead of ending the
// process. Later calls do nothing.
void stop_on_sigterm();

// True once SIGTERM arrived (or request_stop was called).
bool stop_requested();

// Sets or clears the request by hand, for callers that stop for their own reasons and for tests.
void request_stop();
void clear_stop_request();

}  // namespace qorvane
