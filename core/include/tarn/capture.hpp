// Capture task registry: how a captured reply frame reaches the receive that
// waits for it. Plain C++, no Python: the capture thread routes frames here
// without ever taking the GIL.
//
//   receiver thread                       capture thread
//   ---------------                       --------------
//   q = TokenQueue(n)
//   t = CaptureTask(key, n, q)
//   sched.registry(t)  ── takes early frames from the backlog
//   q.take(limit)      <── one token per stored payload ── sched.route(frame)
//   t.take_new(fn)     ── the payloads stored since the last take, as they come
//   t.take_rest(fn)    ── the rest, ends the task (t.get_cache(): all, ends it)
//
// Locking: the scheduler's lock is always taken before a task's lock; tokens
// are put after both are released, so a token never waits on a lock and the
// receiver it wakes finds its payload stored and counted.
//
// Early replies: a frame that matches no live task is kept for a short time
// in a per-key backlog (bounded in age, count per key, total count and total
// bytes). A task registered for that key first takes its backlog frames, in
// arrival order, then live ones. Frames older than the window are discarded,
// so a late reply to an earlier, timed-out request does not answer a new one;
// drop_backlog() discards them at once (the board link does so before each
// request leaves).
//
// Payloads: a task copies each payload once, into chunks of memory (no
// allocation per frame). Its receiver takes them as they come (take_new),
// straight from those chunks, and a chunk whose payloads are all taken goes
// back to the scheduler's chunk pool, from which the next chunk of any of its
// tasks is taken: a long batch taken as it arrives holds little more than
// what waits to be taken, and the capture thread copies into memory that is
// already mapped (a chunk never used before costs a page fault per 4 KiB on
// the capture thread, about as much as the copy itself ten times over).
// Early replies are adopted from the backlog as they were kept, not copied.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarn::capture {

using Clock = std::chrono::steady_clock;

// ------------------------------------------------------------ token sinks

// Where a task signals one token per stored payload.
class TokenSink {
public:
    virtual ~TokenSink();
    // Blocking put of one token. May throw (a Python queue's put may fail).
    virtual void put_token() = 0;
    // n tokens at once (as n put_token calls).
    virtual void put_tokens(std::size_t n);
};

// Bounded blocking queue of tokens. Tokens carry no data, so the queue is a
// counting semaphore with a ceiling. capacity 0 means unbounded.
class TokenQueue final : public TokenSink {
public:
    explicit TokenQueue(std::size_t capacity);
    void put_token() override;  // waits while full
    // n tokens under one lock hold and one wake-up (waits while full).
    void put_tokens(std::size_t n) override;
    // Put with a limit (nullopt: wait without limit). False when still full.
    bool put(std::optional<Clock::duration> limit);
    // Take one token, waiting at most `limit` (nullopt: without limit; zero:
    // do not wait). True when a token was taken.
    bool get(std::optional<Clock::duration> limit);
    // Take up to `max` tokens: every one there, once there is one (waiting
    // as get() does). How many were taken; 0 when the limit ran out.
    std::size_t take(std::size_t max, std::optional<Clock::duration> limit);
    std::size_t size() const;
    std::size_t capacity() const { return cap_; }

private:
    mutable std::mutex mu_;
    std::condition_variable not_empty_, not_full_;
    std::size_t count_ = 0;
    const std::size_t cap_;
};

// ------------------------------------------------------------ frame layout

// Where a frame carries its key and its payload.
struct FrameLayout {
    std::size_t mac_off;      // source MAC, 6 bytes
    std::size_t len_off;      // 16-bit big-endian length field
    std::size_t payload_off;  // first stored byte
    std::size_t min_len;      // shorter frames have no key
    int length_bias;          // key length = wanted length + bias
    // The stored part of an n-byte frame. min_len may lie below payload_off
    // (a UDP frame may end inside its own header): such a frame carries an
    // empty payload, as slicing past the end gives.
    std::size_t payload_start(std::size_t n) const { return n < payload_off ? n : payload_off; }
    std::size_t payload_len(std::size_t n) const { return n - payload_start(n); }
    long min_length() const { return -length_bias; }
    long max_length() const { return 65535 - length_bias; }
};

// IEEE 802.3: source MAC 6..11, length field 12..13, payload from 14.
inline constexpr FrameLayout kEthernet{6, 12, 14, 14, 0};
// UDP in IPv4 (20-byte header): source MAC 6..11, UDP length 38..39 (counts
// its 8-byte header), UDP data from 42.
inline constexpr FrameLayout kUdp{6, 38, 42, 40, 8};

// Task key: the MAC followed by (length + bias) as 2 bytes big-endian. The
// caller has checked that the length lies in the layout's range.
std::string make_key(const FrameLayout& layout, const std::uint8_t* mac, std::size_t mac_len,
                     long length);

// Key of a captured frame; false when the frame is too short to hold one.
bool frame_key(const FrameLayout& layout, const std::uint8_t* frame, std::size_t n,
               std::string& key);

// ------------------------------------------------------------ chunk pool

// Payload memory kept for the tasks of one scheduler: chunks of kChunkBytes
// that a task gives back once their payloads are taken, and that the next
// chunk any task needs is taken from (the one given back last first: the
// warmest). It keeps at most `keep` chunks for good. A receiver that falls
// behind a long batch has more out at once (each a fresh chunk, a page fault
// per 4 KiB on the capture thread); while that happened less than `busy_for`
// ago, up to `busy_keep` are kept, so the capture thread finds warm memory
// again the next time that receiver falls behind. Past that, what goes
// beyond `keep` is freed as chunks come back. Thread-safe; its lock is taken
// inside a task's and held only to push or pop chunks.
class ChunkPool {
public:
    static constexpr std::size_t kChunkBytes = std::size_t(256) << 10;
    // 8 MiB for good, as much as the capture buffer holds.
    static constexpr std::size_t kDefaultKeep = 32;
    // 64 MiB for a while after a receiver was that far behind.
    static constexpr std::size_t kDefaultBusyKeep = 256;
    static constexpr std::chrono::seconds kDefaultBusyFor{10};

    explicit ChunkPool(std::size_t keep = kDefaultKeep, std::size_t busy_keep = kDefaultBusyKeep,
                       Clock::duration busy_for = kDefaultBusyFor)
        : keep_(keep), busy_keep_(std::max(keep, busy_keep)), busy_for_(busy_for) {}
    ChunkPool(const ChunkPool&) = delete;
    ChunkPool& operator=(const ChunkPool&) = delete;

    // A kept chunk, else a new one.
    std::unique_ptr<std::uint8_t[]> take();
    // Keeps `chunk` (and what is kept) up to the bound of the moment; frees
    // the rest.
    void give(std::unique_ptr<std::uint8_t[]> chunk);

    struct Stats {
        std::uint64_t fresh = 0;   // chunks made new
        std::uint64_t reused = 0;  // chunks taken from the kept ones
        std::uint64_t freed = 0;   // chunks freed beyond the bound
        std::size_t kept = 0;      // kept now
        std::size_t out = 0;       // taken and not given back
    };
    Stats stats() const;
    std::size_t keep() const { return keep_; }
    std::size_t busy_keep() const { return busy_keep_; }

private:
    const std::size_t keep_, busy_keep_;
    const Clock::duration busy_for_;
    mutable std::mutex mu_;
    std::vector<std::unique_ptr<std::uint8_t[]>> kept_;
    std::size_t out_ = 0;
    Clock::time_point busy_until_{};  // more than keep_ were out until busy_for_ before this
    std::uint64_t fresh_ = 0, reused_ = 0, freed_ = 0;
};

// A payload kept outside any task (the early-reply backlog) in memory of its
// own, which a task adopts as it is.
struct HeldPayload {
    std::unique_ptr<std::uint8_t[]> data;  // null for an empty payload
    std::size_t n = 0;
};

// ------------------------------------------------------------ capture task

// A live task without a free slot got another payload.
class TaskFull : public std::out_of_range {
public:
    TaskFull() : std::out_of_range("list assignment index out of range") {}
};

// One payload handed to a receiver: its bytes live for the call only.
using PayloadFn = std::function<void(const std::uint8_t* data, std::size_t n)>;

// One pending receive: wanted key, number of payloads, their slots, a token
// sink. Thread-safe; its lock nests inside the scheduler's.
class CaptureTask {
public:
    CaptureTask(std::string key, long cnt, std::shared_ptr<TokenSink> sink);
    ~CaptureTask();
    CaptureTask(const CaptureTask&) = delete;
    CaptureTask& operator=(const CaptureTask&) = delete;

    // Chunks are taken from and given back to `pool` (the scheduler sets its
    // own at registration); without one, the task allocates and frees its own.
    void use_pool(std::shared_ptr<ChunkPool> pool);

    const std::string& key() const { return key_; }
    long cnt() const { return cnt_; }
    const std::shared_ptr<TokenSink>& sink() const { return sink_; }

    enum class Stored { Partial, Complete, Terminated };
    // Store one payload without signalling; throws TaskFull when every slot
    // is taken (nothing stored then). Does not look at the terminated flag.
    Stored store(const std::uint8_t* p, std::size_t n);
    // The scheduler's store: as store(), but a terminated task takes nothing
    // (Terminated), checked under the same lock hold as the store, so no
    // payload is stored after get_cache().
    Stored store_live(const std::uint8_t* p, std::size_t n);
    // store_live of a payload kept elsewhere: the task takes its memory over
    // (no copy). Left as it was when nothing was stored.
    Stored adopt_live(HeldPayload& held);
    // store() followed by one token put outside the task's lock.
    bool cache(const std::uint8_t* p, std::size_t n);
    void signal() { sink_->put_token(); }

    // The receiver's side (one receiver per task): hands the payloads stored
    // since its last take to fn, in arrival order, outside the task's lock
    // (the capture thread stores on meanwhile). How many.
    std::size_t take_new(const PayloadFn& fn);
    // Ends the task and hands what take_new has not to fn. How many.
    std::size_t take_rest(const PayloadFn& fn);

    // Ends the task and hands every stored payload not taken by take_new to
    // fn (again on every call), outside the task's lock.
    void visit_cache(const PayloadFn& fn);
    // visit_cache as copies.
    std::vector<std::string> get_cache();
    // The stored payloads not taken, without ending the task.
    std::vector<std::string> snapshot() const;
    bool is_terminated() const;
    long get_size() const;
    bool is_full() const;  // every slot taken
    // Bytes of payload memory the task holds now (its chunks and adopted
    // payloads; what it gave back to its pool is not counted).
    std::size_t held_bytes() const;

private:
    struct Slice {
        const std::uint8_t* p;
        std::size_t n;
    };
    struct Chunk {
        std::unique_ptr<std::uint8_t[]> mem;
        std::size_t cap = 0, used = 0;
        std::size_t end = 0;  // payloads stored up to the end of this chunk
    };
    struct Adopted {
        std::size_t index;  // its place among the stored payloads
        std::unique_ptr<std::uint8_t[]> mem;
        std::size_t n;
    };
    static constexpr std::size_t kChunk = ChunkPool::kChunkBytes;

    Stored store_locked(const std::uint8_t* p, std::size_t n);
    Stored push_locked(const std::uint8_t* at, std::size_t n);
    std::unique_ptr<std::uint8_t[]> new_chunk_locked();
    void give_back_locked(Chunk& c);
    void recycle_locked();
    std::size_t take(const PayloadFn& fn, bool end);

    const std::string key_;
    const long cnt_;
    const std::shared_ptr<TokenSink> sink_;
    mutable std::mutex mu_;
    // The lock is held only to store one payload, or to swap the list of
    // those not taken for an empty one: a receiver taking payloads while the
    // capture thread stores more never holds it for long.
    std::vector<Slice> untaken_;  // stored, not yet taken, arrival order
    std::vector<Slice> handed_;   // the receiver's: what its last take got (reused)
    std::size_t stored_ = 0;      // payloads stored in all
    std::size_t taken_ = 0;       // the first taken_ of them were taken
    // (vectors, not deques: a deque allocates when it is made, and a task is
    // made for every request)
    std::vector<Chunk> chunks_;      // the last one is being filled
    std::vector<Adopted> adopted_;   // payloads taken over from the backlog, in order
    std::shared_ptr<ChunkPool> pool_;
    bool terminated_ = false;
};

// ------------------------------------------------------------ frame sinks

struct FrameInfo {
    std::int64_t ts_sec = 0;
    std::int64_t ts_usec = 0;
    std::uint32_t caplen = 0;
    std::uint32_t len = 0;  // length on the wire
};

// Receiver of captured frames, called on the capture thread. Must not throw.
class FrameSink {
public:
    virtual ~FrameSink();
    virtual void on_frame(const std::uint8_t* data, std::size_t n, const FrameInfo& info) noexcept = 0;
    // A capture loop brackets the frames it delivers in one go (what one
    // read of the capture buffer held) with these, on its own thread; a sink
    // may hand over what it made of them at end_frames.
    virtual void begin_frames() noexcept {}
    virtual void end_frames() noexcept {}
};

// ------------------------------------------------------------ scheduler

struct BacklogLimits {
    Clock::duration window = std::chrono::milliseconds(250);  // zero: no backlog
    std::size_t per_key = 1024;                  // frames kept per key
    std::size_t total = 4096;                    // frames kept in all
    std::size_t total_bytes = 16u << 20;         // payload bytes kept in all
};

struct SchedulerStats {
    std::uint64_t frames = 0;      // frames routed
    std::uint64_t stored = 0;      // payloads stored into a live task (live or from backlog)
    std::uint64_t backlogged = 0;  // frames put into the backlog
    std::uint64_t expired = 0;     // backlog frames discarded (age, bounds or drop_backlog)
    std::uint64_t short_frames = 0;
    std::uint64_t full = 0;        // frames for a live task with no free slot
    std::uint64_t failed = 0;      // token puts that failed
    ChunkPool::Stats chunks;       // the payload memory of its tasks
};

// The per-transport table from key to task. Entries are never removed; an
// entry is emptied when its task completes or is found terminated.
class TaskScheduler : public FrameSink {
public:
    // `pool`: the payload memory of its tasks (null: a ChunkPool of the
    // default bounds of its own).
    explicit TaskScheduler(FrameLayout layout = kEthernet, BacklogLimits limits = {},
                           std::shared_ptr<ChunkPool> pool = nullptr);

    const FrameLayout& layout() const { return layout_; }
    const BacklogLimits& limits() const { return limits_; }
    // The payload memory its tasks share (set on each task it registers).
    const std::shared_ptr<ChunkPool>& chunk_pool() const { return pool_; }

    // Registers `task` unless a live task holds its key. A registered task
    // uses the scheduler's chunk pool and first takes its backlog frames.
    // Tokens for them are put before it returns, after the locks are released.
    bool registry(const std::shared_ptr<CaptureTask>& task);

    enum class Route { NoKey, Stored, Completed, Backlogged, Full };
    // Routes one captured frame. Full: a live task without a free slot (the
    // entry is left as it was, the frame dropped). Token put failures
    // propagate (after the routing is done).
    Route process(const std::uint8_t* frame, std::size_t n);

    // Capture-thread entry: process() that never throws. Between
    // begin_frames and end_frames (on the same thread) the tokens of the
    // frames stored are put at end_frames, each task's in one put: a
    // receiver is woken once per read of the capture buffer, not per frame.
    void on_frame(const std::uint8_t* data, std::size_t n, const FrameInfo& info) noexcept override;
    void begin_frames() noexcept override;
    void end_frames() noexcept override;

    // Discards every frame the backlog holds (replies that no receive took,
    // such as a late or repeated one): how many. Live tasks keep theirs, so a
    // receive that has registered loses nothing.
    std::size_t drop_backlog();

    // Snapshot of the table: key and task (null for an empty entry).
    std::vector<std::pair<std::string, std::shared_ptr<CaptureTask>>> table() const;
    std::size_t backlog_frames() const;
    SchedulerStats stats() const;

private:
    struct Held {
        Clock::time_point t;
        HeldPayload payload;
    };
    void backlog_add(const std::string& key, const std::uint8_t* p, std::size_t n, Clock::time_point now);
    void prune_key(std::deque<Held>& q, Clock::time_point now);
    void enforce_totals(Clock::time_point now);
    void drop_front(std::unordered_map<std::string, std::deque<Held>>::iterator it);
    // One token for `task`: put now, or at end_frames when this thread is
    // between begin_frames and end_frames.
    void signal(const std::shared_ptr<CaptureTask>& task);

    const FrameLayout layout_;
    const BacklogLimits limits_;
    const std::shared_ptr<ChunkPool> pool_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<CaptureTask>> table_;
    std::unordered_map<std::string, std::deque<Held>> backlog_;
    std::size_t backlog_count_ = 0;
    std::size_t backlog_bytes_ = 0;

    std::atomic<std::uint64_t> frames_{0}, stored_{0}, backlogged_{0}, expired_{0},
        short_{0}, full_{0}, failed_{0};
};

}  // namespace tarn::capture
