/*
 * Keeps, under one mutex, a per-key count of replies still owed and the time they are due. owe
 * adds to a key's count and moves its due time later; settle takes replies off and drops the entry
 * once its count reaches zero. open and next_deadline first prune entries whose due time plus a
 * grace period has passed. length_key builds a key from a length, and grace_of turns seconds into
 * a clock duration.
 */
#include <tarn/owed_replies.hpp>

#include <algorithm>
#include <cmath>

namespace tarn {

void OwedReplies::owe(const std::string& key, std::size_t count, Clock::time_point due) {
    // A zero count never creates an entry.
    if (count == 0) return;
    std::lock_guard lk(mu_);
    for (Entry& e : entries_) {
        if (e.key != key) continue;
        // Saturating add: if the sum would exceed the largest size_t, the count is pinned there.
        e.count = count > static_cast<std::size_t>(-1) - e.count ? static_cast<std::size_t>(-1) : e.count + count;
        // Merging keeps the later of the two due times.
        e.due = std::max(e.due, due);
        return;
    }
    entries_.push_back(Entry{key, count, due});
}

// Takes no lock itself; callers hold mu_. With due at 10 s, grace 2 s and now 12 s, the entry is
// dropped.
void OwedReplies::forget_past(Clock::duration grace, Clock::time_point now) {
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& e) { return e.count == 0 || e.due + grace <= now; }),
                   entries_.end());
}

std::vector<OwedReplies::Entry> OwedReplies::open(Clock::duration grace, Clock::time_point now) {
    std::lock_guard lk(mu_);
    forget_past(grace, now);
    // Returns a copy, so callers can read it after the lock is released.
    return entries_;
}

std::size_t OwedReplies::settle(const std::string& key, std::size_t n) {
    std::lock_guard lk(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->key != key) continue;
        // Settling more than is owed takes only what is owed: with 3 owed and n = 5, it returns 3
        // and removes the entry.
        const std::size_t taken = std::min(n, it->count);
        it->count -= taken;
        if (it->count == 0) entries_.erase(it);
        return taken;
    }
    return 0;
}

std::optional<OwedReplies::Clock::time_point> OwedReplies::next_deadline(Clock::duration grace,
                                                                        Clock::time_point now) {
    std::lock_guard lk(mu_);
    forget_past(grace, now);
    std::optional<Clock::time_point> next;
    for (const Entry& e : entries_)
        if (!next || e.due + grace < *next) next = e.due + grace;
    return next;
}

std::size_t OwedReplies::owed(const std::string& key) const {
    std::lock_guard lk(mu_);
    for (const Entry& e : entries_)
        if (e.key == key) return e.count;
    return 0;
}

bool OwedReplies::empty() const {
    std::lock_guard lk(mu_);
    return entries_.empty();
}

void OwedReplies::clear() {
    std::lock_guard lk(mu_);
    entries_.clear();
}

std::string length_key(std::size_t length) {
    // Little-endian bytes of the length, sizeof(size_t) long; for example, 258 gives 02 01
    // followed by zero bytes.
    std::string key(sizeof length, '\0');
    for (std::size_t i = 0; i < sizeof length; ++i) key[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    return key;
}

OwedReplies::Clock::duration grace_of(double seconds) {
    // Zero, negative and NaN inputs all map to zero.
    if (!(seconds > 0)) return OwedReplies::Clock::duration::zero();
    constexpr double kLongest = 1e9;  // about 30 years
    // Clamping first keeps very large or infinite inputs at kLongest before the conversion.
    return std::chrono::duration_cast<OwedReplies::Clock::duration>(
        std::chrono::duration<double>(std::min(seconds, kLongest)));
}

}  // namespace tarn
