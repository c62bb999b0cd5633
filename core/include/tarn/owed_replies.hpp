// Replies still owed to receives that ended short. Plain C++, no Python.
//
// A receive that stops waiting before it has every reply it asked for (its
// time limit ran out, it was interrupted) leaves the rest on record here: the
// key the replies are picked by (their length on the datagram transport, the
// capture task key on the capture transports), how many are missing, and the
// time by which they were due. A board that answers just past the caller's
// limit would otherwise have its late answer taken by the next request.
//
// Before the board link's next request leaves, the transport takes the
// replies on record as they come, each entry awaited until its due time plus
// a grace (the board's option), and drops them; an entry leaves the ledger
// once all it was owed came or its due time plus the grace has passed. A
// board that always answers in time leaves nothing here and so waits for
// nothing. Entries of one key merge (their counts add up, the later due time
// holds), so the ledger holds one entry per key whatever a caller repeats.
//
// Thread-safe: receives on several threads record at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarn {

class OwedReplies {
public:
    using Clock = std::chrono::steady_clock;

    struct Entry {
        std::string key;
        std::size_t count = 0;   // replies still owed
        Clock::time_point due;   // when they were due at the latest
    };

    // `count` more replies with `key`, due by `due` (the end of the receive's
    // wait). Nothing for a count of 0.
    void owe(const std::string& key, std::size_t count, Clock::time_point due = Clock::now());

    // The entries still awaited at `now`: those whose due time plus `grace`
    // has passed are forgotten first.
    std::vector<Entry> open(Clock::duration grace, Clock::time_point now = Clock::now());

    // `n` replies with `key` came: how many of them were owed. The entry's
    // count goes down by that much; an entry with nothing left goes.
    std::size_t settle(const std::string& key, std::size_t n = 1);

    // When the nearest open entry stops being awaited (its due time plus
    // `grace`), after forgetting those past it; nullopt when none is open.
    std::optional<Clock::time_point> next_deadline(Clock::duration grace, Clock::time_point now = Clock::now());

    // Replies owed with `key` (0 when none).
    std::size_t owed(const std::string& key) const;
    bool empty() const;
    void clear();

private:
    void forget_past(Clock::duration grace, Clock::time_point now);  // lock held

    mutable std::mutex mu_;
    std::vector<Entry> entries_;  // one per key, few
};

// The key of replies picked by their length alone (the datagram transport).
std::string length_key(std::size_t length);

// A grace in seconds as a clock duration (negative and NaN: none; very long
// ones held at about 30 years, so that adding it to a time point stays in range).
OwedReplies::Clock::duration grace_of(double seconds);

}  // namespace tarn
