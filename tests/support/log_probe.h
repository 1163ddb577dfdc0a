// The log tests' view into the log: log_probe.cpp compiles src/plc_log.cpp
// into itself with a pause point at every step of a writer, a reader and a
// reset, so a test can stop one thread between any two steps, let others
// run, and go on; it can also yield at random steps (to widen rare windows
// in stress runs) and jump the reset count ahead. The library's own module
// has none of this.
#pragma once

#include <cstdint>

// The points, in the order a thread passes them.
enum class LogStep {
    // Writer: slot taken; cursor and bound read; an exchange lost; the
    // exchange won; storing flag shown; message stored, trailer not yet
    // (messages over 108 bytes: shorter ones go with their trailer in one pass);
    // record stored; entry published; marks made, slot not yet left; every slot taken.
    Claimed, BeforeExchange, LostExchange, Reserved, Storing, MidCopy, Copied, Published, Settled, WaitsForSlot,
    // Reader: cursor read; bytes copied, not yet checked; an attempt raced.
    ReaderCursor, ReaderCopied, ReaderRetries,
    // Reset: another reset is running; epoch odd; one level's cursor
    // stored; waiting for a writer in flight (end of a tag period).
    ResetWaitsForReset, ResetBegun, ResetStoredLevel, ResetWaitsForWriter,
    Count
};

namespace log_probe {

// Sizes of the build under test (the test build may shrink them).
struct Sizes {
    uint32_t ring, max_message, slots, max_back;
    uint64_t tag_period;  // resets between two waits for the writers in flight
};
Sizes sizes();

// A thread's role; pauses catch only threads of their role. Threads start
// with role 0, which no pause catches.
void set_role(int role);

// Stops the first thread of `role` that reaches `step`, after letting
// `skip` earlier arrivals pass, until release() (or destruction).
class Pause {
public:
    Pause(int role, LogStep step, int skip = 0);
    ~Pause();
    Pause(const Pause &) = delete;
    Pause &operator=(const Pause &) = delete;
    bool reached() const;
    // Waits until a thread stops here; false if none did within `seconds`.
    bool wait_reached(int seconds = 20) const;
    void release();

private:
    int id_;
};

// Arrivals at `step` by any thread so far.
uint64_t arrivals(LogStep step);

// A yield at each step with probability 1/one_in (0: never).
void set_chaos(uint32_t one_in);

// As if `resets` resets ran now with no writer in flight.
void skip_resets(uint64_t resets);
uint64_t resets();

}  // namespace log_probe
