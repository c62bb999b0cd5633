// The gate that interpreter exit closes on library calls running Python code
// in threads other than the interpreter's main one.
//
// Python 3.11-3.13 end such a thread with pthread_exit when it takes the GIL
// back during finalization. Inside a library call that would unwind our
// frames, whose cleanups then drop Python references without the GIL while
// the main thread tears the heap down. So the binding layer counts those
// calls; at exit it closes the gate and waits until no counted call is
// running: each has left, or waits with the GIL released, where it stops for
// good when it would come back. A call that comes to the closed gate stops
// there, before it holds anything.
//
// Plain C++ and process-wide: every module shares the one gate.
#pragma once

#include <chrono>

namespace tarn::exit_gate {

// Enter a counted call (nested calls of one thread count once). False when
// the gate is closed: the caller must not go on.
bool enter() noexcept;
// Leave the call entered last.
void leave() noexcept;

// Around a wait with the GIL released inside a counted call: pause() stops
// counting this thread as running; resume() counts it again, or returns false
// when the gate closed meanwhile (the caller must not take the GIL back).
// Outside a counted call both do nothing (resume() returns true).
void pause() noexcept;
bool resume() noexcept;

// Once per process: true for the first caller (who then arranges close()).
bool claim_closer() noexcept;

// Close the gate and wait, up to `limit`, until no counted call is running.
// True when none is.
bool close(std::chrono::milliseconds limit) noexcept;

}  // namespace tarn::exit_gate
