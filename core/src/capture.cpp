/*
 * Routes captured frames to per-key tasks that each collect a fixed count of payloads, and signals
 * consumers through token sinks. TaskScheduler::process derives a key from each frame and, under
 * its lock, copies the payload into the live CaptureTask for that key. With no live task, it parks
 * a copy in a backlog bounded by age and size, which registry later hands to a newly registered
 * task in arrival order. CaptureTask packs payloads into fixed-size chunks from a shared ChunkPool
 * and hands them out in batches through take, recycling each batch's memory on the following take.
 * TokenQueue counts tokens with blocking and timed puts and gets.
 */
#include "tarn/capture.hpp"

#include <algorithm>
#include <iterator>
#include <cstring>

namespace tarn::capture {

TokenSink::~TokenSink() = default;

// The default turns a batch into n single put_token calls; TokenQueue::put_tokens below adds as
// many as fit under one lock hold.
void TokenSink::put_tokens(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) put_token();
}
FrameSink::~FrameSink() = default;

// ------------------------------------------------------------ TokenQueue

TokenQueue::TokenQueue(std::size_t capacity) : cap_(capacity) {}

void TokenQueue::put_token() { put(std::nullopt); }

bool TokenQueue::put(std::optional<Clock::duration> limit) {
    std::unique_lock lk(mu_);
    // A cap_ of zero means no bound, so room is always true and put never waits.
    auto room = [this] { return cap_ == 0 || count_ < cap_; };
    // With no limit, put blocks until there is room. A positive limit waits at most that long, and
    // a zero or negative one fails at once when full; a failed put leaves count_ unchanged.
    if (!limit) {
        not_full_.wait(lk, room);
    } else if (!room() && (*limit <= Clock::duration::zero() || !not_full_.wait_for(lk, *limit, room))) {
        return false;
    }
    ++count_;
    lk.unlock();
    not_empty_.notify_one();
    return true;
}

// A zero (or negative) limit only looks: a timed wait would still enter the
// kernel to time out at once.
bool TokenQueue::get(std::optional<Clock::duration> limit) {
    // This mirrors put: it waits for a token rather than for room, and each success frees one slot
    // for a blocked putter.
    std::unique_lock lk(mu_);
    auto some = [this] { return count_ > 0; };
    if (!limit) {
        not_empty_.wait(lk, some);
    } else if (!some() && (*limit <= Clock::duration::zero() || !not_empty_.wait_for(lk, *limit, some))) {
        return false;
    }
    --count_;
    lk.unlock();
    not_full_.notify_one();
    return true;
}

void TokenQueue::put_tokens(std::size_t n) {
    std::unique_lock lk(mu_);
    while (n > 0) {
        // Tokens are added in portions as room opens, so an n larger than cap_ never overshoots
        // the bound. With cap_ 4, count_ 3 and n 5, it adds 1, then waits until getters free room
        // for the other 4.
        not_full_.wait(lk, [this] { return cap_ == 0 || count_ < cap_; });
        const std::size_t room = cap_ == 0 ? n : std::min(n, cap_ - count_);
        count_ += room;
        n -= room;
        lk.unlock();
        // notify_all is used because several tokens may have arrived and each can wake a different
        // waiter. The lock is retaken before the next wait.
        not_empty_.notify_all();
        lk.lock();
    }
}

std::size_t TokenQueue::take(std::size_t max, std::optional<Clock::duration> limit) {
    if (max == 0) return 0;
    std::unique_lock lk(mu_);
    auto some = [this] { return count_ > 0; };
    if (!limit) {
        not_empty_.wait(lk, some);
    } else if (!some() && (*limit <= Clock::duration::zero() || !not_empty_.wait_for(lk, *limit, some))) {
        return 0;
    }
    // take removes up to max tokens at once after seeing at least one; with count_ 5 and max 3 it
    // returns 3 and leaves 2. It returns 0 when max is 0 or the limit passes with none.
    const std::size_t n = std::min(max, count_);
    count_ -= n;
    lk.unlock();
    not_full_.notify_all();
    return n;
}

std::size_t TokenQueue::size() const {
    std::lock_guard lk(mu_);
    return count_;
}

// ------------------------------------------------------------ keys

std::string make_key(const FrameLayout& layout, const std::uint8_t* mac, std::size_t mac_len,
                     long length) {
    // The key is the mac bytes, then length plus layout.length_bias kept to its low 16 bits, high
    // byte first. For example, length 0x1234 with bias 0 appends 0x12 then 0x34.
    std::string key(reinterpret_cast<const char*>(mac), mac_len);
    const unsigned v = static_cast<unsigned>(length + layout.length_bias) & 0xFFFFu;
    key.push_back(static_cast<char>(v >> 8));
    key.push_back(static_cast<char>(v & 0xFF));
    return key;
}

bool frame_key(const FrameLayout& layout, const std::uint8_t* frame, std::size_t n,
               std::string& key) {
    // Frames shorter than layout.min_len have no key. Otherwise the key is six bytes from mac_off
    // and the two bytes at len_off as they lie in the frame, the eight-byte shape make_key builds
    // from a six-byte mac.
    if (n < layout.min_len) return false;
    key.assign(reinterpret_cast<const char*>(frame + layout.mac_off), 6);
    key.append(reinterpret_cast<const char*>(frame + layout.len_off), 2);
    return true;
}

// ------------------------------------------------------------ ChunkPool

std::unique_ptr<std::uint8_t[]> ChunkPool::take() {
    {
        std::lock_guard lk(mu_);
        // out_ counts chunks handed out. Going past keep_ opens a busy window of busy_for_, during
        // which give keeps up to busy_keep_ chunks instead of keep_.
        if (++out_ > keep_) busy_until_ = Clock::now() + busy_for_;
        // The most recently returned chunk is reused first; give trims from the front, so the
        // coldest are freed.
        if (!kept_.empty()) {
            auto c = std::move(kept_.back());
            kept_.pop_back();
            ++reused_;
            return c;
        }
        ++fresh_;
    }
    // Fresh chunks are allocated outside the lock, and their bytes are left uninitialised.
    return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[kChunkBytes]);
}

void ChunkPool::give(std::unique_ptr<std::uint8_t[]> chunk) {
    std::vector<std::unique_ptr<std::uint8_t[]>> extra;  // freed outside the lock
    {
        std::lock_guard lk(mu_);
        // A null chunk only reapplies the bound, and out_ never drops below zero.
        if (chunk && out_ > 0) --out_;
        const std::size_t bound = Clock::now() < busy_until_ ? busy_keep_ : keep_;
        if (chunk) kept_.push_back(std::move(chunk));
        if (kept_.size() > bound) {  // within the bound of the moment: the coldest go
            const auto cut = kept_.begin() + static_cast<std::ptrdiff_t>(kept_.size() - bound);
            std::move(kept_.begin(), cut, std::back_inserter(extra));
            kept_.erase(kept_.begin(), cut);
        }
        freed_ += extra.size();
    }
}

// All fields are read under one lock hold, so they agree with each other.
ChunkPool::Stats ChunkPool::stats() const {
    std::lock_guard lk(mu_);
    Stats s;
    s.fresh = fresh_;
    s.reused = reused_;
    s.freed = freed_;
    s.kept = kept_.size();
    s.out = out_;
    return s;
}

// ------------------------------------------------------------ CaptureTask

namespace {
const std::uint8_t kNone = 0;  // where an empty payload points: never null
}  // namespace

CaptureTask::CaptureTask(std::string key, long cnt, std::shared_ptr<TokenSink> sink)
    : key_(std::move(key)), cnt_(cnt), sink_(std::move(sink)) {}

// The chunks go back to the pool (a task's last owner may be any thread).
CaptureTask::~CaptureTask() {
    for (Chunk& c : chunks_) give_back_locked(c);
}

void CaptureTask::use_pool(std::shared_ptr<ChunkPool> pool) {
    std::lock_guard lk(mu_);
    pool_ = std::move(pool);
}

std::unique_ptr<std::uint8_t[]> CaptureTask::new_chunk_locked() {
    // Without a pool, each chunk is a fresh kChunk-byte allocation.
    if (pool_) return pool_->take();
    return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[kChunk]);
}

void CaptureTask::give_back_locked(Chunk& c) {
    // Only kChunk-sized chunks return to the pool. Oversized ones, and all chunks when no pool is
    // set, are freed by the reset.
    if (pool_ && c.cap == kChunk) pool_->give(std::move(c.mem));
    c.mem.reset();
}

CaptureTask::Stored CaptureTask::push_locked(const std::uint8_t* at, std::size_t n) {
    // untaken_ records where each payload lives until a take hands it out. stored_ counts every
    // payload ever stored, so it is one past the newest payload's index.
    untaken_.push_back({at, n});
    ++stored_;
    // A chunk's end is one past the index of the last payload stored while it was the back chunk.
    // recycle_locked uses it to know when every payload in the chunk has been taken.
    if (!chunks_.empty()) chunks_.back().end = stored_;
    // The result is Complete exactly when the count reaches cnt_. With cnt_ 3, stores return
    // Partial, Partial, Complete, and any further store throws TaskFull.
    return static_cast<long>(stored_) >= cnt_ ? Stored::Complete : Stored::Partial;
}

CaptureTask::Stored CaptureTask::store_locked(const std::uint8_t* p, std::size_t n) {
    if (static_cast<long>(stored_) >= cnt_) throw TaskFull();
    const std::uint8_t* at = &kNone;
    if (n > 0) {
        // A payload that does not fit the last chunk's remaining room opens a new chunk, leaving
        // the old chunk's tail unused.
        if (chunks_.empty() || chunks_.back().cap - chunks_.back().used < n) {
            Chunk c;
            if (n <= kChunk) {
                c.cap = kChunk;
                c.mem = new_chunk_locked();
            } else {  // longer than a chunk: one of its own, never pooled
                c.cap = n;
                c.mem.reset(new std::uint8_t[n]);
            }
            chunks_.push_back(std::move(c));
        }
        Chunk& c = chunks_.back();
        std::memcpy(c.mem.get() + c.used, p, n);
        at = c.mem.get() + c.used;
        c.used += n;
    }
    return push_locked(at, n);
}

CaptureTask::Stored CaptureTask::adopt_live(HeldPayload& held) {
    std::lock_guard lk(mu_);
    if (terminated_) return Stored::Terminated;
    if (static_cast<long>(stored_) >= cnt_) throw TaskFull();
    // The held buffer is used in place without a copy. Adopted records the payload's index so
    // recycle_locked frees it after the take that hands it out, and held is left empty.
    const std::uint8_t* at = held.data && held.n ? held.data.get() : &kNone;
    adopted_.push_back(Adopted{stored_, std::move(held.data), held.n});
    held.n = 0;
    return push_locked(at, adopted_.back().n);
}

CaptureTask::Stored CaptureTask::store(const std::uint8_t* p, std::size_t n) {
    std::lock_guard lk(mu_);
    return store_locked(p, n);
}

// store_live refuses an ended task with Terminated, while store ignores termination.
CaptureTask::Stored CaptureTask::store_live(const std::uint8_t* p, std::size_t n) {
    std::lock_guard lk(mu_);
    if (terminated_) return Stored::Terminated;
    return store_locked(p, n);
}

// cache stores without the termination check, signals once, and reports whether this payload
// completed the task; TaskFull propagates to the caller.
bool CaptureTask::cache(const std::uint8_t* p, std::size_t n) {
    Stored s = store(p, n);
    signal();
    return s == Stored::Complete;
}

// Chunks whose payloads were all taken (and handed over: the take that got
// them has returned), but the one being filled, go back to the pool (or are
// freed without one); adopted payloads taken so are freed.
void CaptureTask::recycle_locked() {
    std::size_t done = 0;
    while (done + 1 < chunks_.size() && chunks_[done].end <= taken_) give_back_locked(chunks_[done++]);
    chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(done));
    std::size_t freed = 0;
    while (freed < adopted_.size() && adopted_[freed].index < taken_) ++freed;
    adopted_.erase(adopted_.begin(), adopted_.begin() + static_cast<std::ptrdiff_t>(freed));
}

// A take: the payloads stored since the last one to fn, ending the task
// first when `end` (under the same lock hold, so nothing is stored after).
std::size_t CaptureTask::take(const PayloadFn& fn, bool end) {
    {
        std::lock_guard lk(mu_);
        if (end) terminated_ = true;
        recycle_locked();  // what the last take handed over is done with
        handed_.clear();
        // After the swap, handed_ owns this batch and untaken_ starts empty. Setting taken_ to
        // stored_ marks every payload so far as handed over, so the next take recycles their
        // memory.
        handed_.swap(untaken_);
        taken_ = stored_;
    }
    // The chunks of these payloads never move and stay until the next take
    // recycles them; the capture thread fills other memory meanwhile.
    for (const Slice& s : handed_) fn(s.p, s.n);
    // The return value is the batch size, which is 0 when nothing was stored since the last take.
    return handed_.size();
}

std::size_t CaptureTask::take_new(const PayloadFn& fn) { return take(fn, false); }

std::size_t CaptureTask::take_rest(const PayloadFn& fn) { return take(fn, true); }

void CaptureTask::visit_cache(const PayloadFn& fn) {
    std::vector<Slice> all;
    {
        std::lock_guard lk(mu_);
        terminated_ = true;
        // visit_cache ends the task and walks a copy of the slice list outside the lock. It
        // neither advances taken_ nor empties untaken_, so a later take yields the same payloads
        // again.
        all = untaken_;
    }
    // Untaken payloads' chunks are never recycled: only a take moves taken_.
    for (const Slice& s : all) fn(s.p, s.n);
}

std::vector<std::string> CaptureTask::get_cache() {
    std::vector<std::string> out;
    visit_cache([&](const std::uint8_t* p, std::size_t n) { out.emplace_back(reinterpret_cast<const char*>(p), n); });
    return out;
}

// snapshot copies the untaken payloads' bytes while holding the lock and leaves the task running.
std::vector<std::string> CaptureTask::snapshot() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    out.reserve(untaken_.size());
    for (const Slice& s : untaken_) out.emplace_back(reinterpret_cast<const char*>(s.p), s.n);
    return out;
}

bool CaptureTask::is_terminated() const {
    std::lock_guard lk(mu_);
    return terminated_;
}

long CaptureTask::get_size() const {
    std::lock_guard lk(mu_);
    return static_cast<long>(stored_);
}

bool CaptureTask::is_full() const {
    std::lock_guard lk(mu_);
    return static_cast<long>(stored_) >= cnt_;
}

// The total counts whole chunk capacities, used or not, plus the adopted payload sizes.
std::size_t CaptureTask::held_bytes() const {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (const Chunk& c : chunks_) n += c.cap;
    for (const Adopted& a : adopted_) n += a.n;
    return n;
}

// ------------------------------------------------------------ TaskScheduler

TaskScheduler::TaskScheduler(FrameLayout layout, BacklogLimits limits, std::shared_ptr<ChunkPool> pool)
    : layout_(layout), limits_(limits), pool_(pool ? std::move(pool) : std::make_shared<ChunkPool>()) {}

bool TaskScheduler::registry(const std::shared_ptr<CaptureTask>& task) {
    std::size_t tokens = 0;
    {
        std::lock_guard lk(mu_);
        // operator[] creates an empty slot for a new key. A slot holding a live task refuses the
        // registration, while an empty or ended one is replaced.
        auto& slot = table_[task->key()];
        if (slot && !slot->is_terminated()) return false;
        task->use_pool(pool_);
        slot = task;
        auto it = backlog_.find(task->key());
        if (it != backlog_.end()) {
            prune_key(it->second, Clock::now());
            while (!it->second.empty() && !task->is_full()) {
                Held& h = it->second.front();
                const std::size_t size = h.payload.n;
                const auto r = task->adopt_live(h.payload);
                if (r == CaptureTask::Stored::Terminated) break;  // ended meanwhile: leave the rest
                // size is read before adopt_live, because adopt_live empties the held payload.
                backlog_bytes_ -= size;
                --backlog_count_;
                it->second.pop_front();
                ++tokens;
                // A task completed from the backlog leaves the table at once, so later frames for
                // its key go to the backlog again.
                if (r == CaptureTask::Stored::Complete) {
                    slot.reset();
                    break;
                }
            }
            if (it->second.empty()) backlog_.erase(it);
        }
    }
    // Counters and signals are updated after mu_ is released, with one signal per adopted payload.
    stored_.fetch_add(tokens, std::memory_order_relaxed);
    for (std::size_t i = 0; i < tokens; ++i) task->signal();
    return true;
}

TaskScheduler::Route TaskScheduler::process(const std::uint8_t* frame, std::size_t n) {
    frames_.fetch_add(1, std::memory_order_relaxed);
    std::string key;
    if (!frame_key(layout_, frame, n, key)) {
        short_.fetch_add(1, std::memory_order_relaxed);
        return Route::NoKey;
    }
    const std::uint8_t* payload = frame + layout_.payload_start(n);
    const std::size_t plen = layout_.payload_len(n);
    std::shared_ptr<CaptureTask> task;
    Route result;
    {
        std::lock_guard lk(mu_);
        auto it = table_.find(key);
        std::shared_ptr<CaptureTask>* slot = it == table_.end() ? nullptr : &it->second;
        CaptureTask::Stored r = CaptureTask::Stored::Terminated;
        if (slot && *slot) {
            try {
                // The payload is copied under the scheduler lock, so registry cannot slip in
                // between the lookup and the store.
                r = (*slot)->store_live(payload, plen);
            } catch (const TaskFull&) {
                // A frame for a full task still in the table is dropped. It is counted in full_,
                // neither stored nor backlogged.
                full_.fetch_add(1, std::memory_order_relaxed);
                return Route::Full;
            }
            // A task that has ended clears its slot, and the frame falls through to the backlog as
            // if no task were registered.
            if (r == CaptureTask::Stored::Terminated) slot->reset();
        }
        if (r == CaptureTask::Stored::Terminated) {  // no live task for the key
            // A zero or negative window disables the backlog, and such frames are reported as
            // NoKey.
            if (limits_.window <= Clock::duration::zero()) return Route::NoKey;
            backlog_add(key, payload, plen, Clock::now());
            return Route::Backlogged;
        }
        if (r == CaptureTask::Stored::Complete) {
            // The completing payload removes the task from the table; task keeps it alive for the
            // signal below.
            task = std::move(*slot);
            slot->reset();
            result = Route::Completed;
        } else {
            task = *slot;
            result = Route::Stored;
        }
    }
    stored_.fetch_add(1, std::memory_order_relaxed);
    // The signal is sent outside the lock, and it is batched per thread between begin_frames and
    // end_frames.
    signal(task);
    return result;
}

namespace {
// Tokens owed between begin_frames and end_frames on this thread: per task,
// in the order the tasks first got a frame. One list per thread and
// scheduler (a thread brackets frames for one scheduler at a time).
struct Owed {
    // by is null outside a bracket; tasks holds each task once with its count of owed tokens.
    const TaskScheduler* by = nullptr;
    std::vector<std::pair<std::shared_ptr<CaptureTask>, std::size_t>> tasks;
};
thread_local Owed t_owed;
}  // namespace

void TaskScheduler::signal(const std::shared_ptr<CaptureTask>& task) {
    if (t_owed.by != this) {
        task->signal();
        return;
    }
    // A linear search keeps the first-seen order that end_frames delivers in; repeat frames for a
    // task only raise its count.
    for (auto& [t, n] : t_owed.tasks) {
        if (t == task) {
            ++n;
            return;
        }
    }
    t_owed.tasks.emplace_back(task, 1);
}

void TaskScheduler::begin_frames() noexcept {
    // A bracket already open, for this or another scheduler, is left as is. Nesting is not
    // counted, so the first end_frames closes it.
    if (t_owed.by == nullptr) t_owed.by = this;
}

void TaskScheduler::end_frames() noexcept {
    // Only the scheduler that opened the bracket closes it. by is cleared before delivery, so
    // signals raised meanwhile go straight to their tasks.
    if (t_owed.by != this) return;
    t_owed.by = nullptr;
    auto tasks = std::move(t_owed.tasks);
    t_owed.tasks.clear();
    for (auto& [task, n] : tasks) {
        try {
            // Each task's tokens go to its sink in one put_tokens call. A throwing sink is counted
            // in failed_, and the remaining tasks still get theirs.
            task->sink()->put_tokens(n);
        } catch (...) {
            failed_.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

void TaskScheduler::on_frame(const std::uint8_t* data, std::size_t n, const FrameInfo&) noexcept {
    // Any exception from process is counted and swallowed, because this callback is noexcept.
    try {
        process(data, n);
    } catch (...) {
        failed_.fetch_add(1, std::memory_order_relaxed);
    }
}

void TaskScheduler::prune_key(std::deque<Held>& q, Clock::time_point now) {
    // Entries older than now minus window are expired from the front. This relies on the queue
    // being in arrival order, which holds because backlog_add only pushes at the back.
    const auto oldest = now - limits_.window;
    while (!q.empty() && q.front().t < oldest) {
        backlog_bytes_ -= q.front().payload.n;
        --backlog_count_;
        q.pop_front();
        expired_.fetch_add(1, std::memory_order_relaxed);
    }
}

// The caller guarantees the queue is non-empty. The iterator is invalid afterwards if the queue
// emptied and was erased.
void TaskScheduler::drop_front(std::unordered_map<std::string, std::deque<Held>>::iterator it) {
    backlog_bytes_ -= it->second.front().payload.n;
    --backlog_count_;
    it->second.pop_front();
    expired_.fetch_add(1, std::memory_order_relaxed);
    if (it->second.empty()) backlog_.erase(it);
}

void TaskScheduler::backlog_add(const std::string& key, const std::uint8_t* p, std::size_t n,
                                Clock::time_point now) {
    // A payload is refused outright, and counted as expired, when either count bound is zero or it
    // alone exceeds the byte bound.
    if (limits_.per_key == 0 || limits_.total == 0 || n > limits_.total_bytes) {
        expired_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    auto [it, fresh] = backlog_.try_emplace(key);
    auto& q = it->second;
    if (!fresh) prune_key(q, now);
    // The key's oldest entries are evicted to make room. With per_key 2 and two frames held, the
    // older is dropped before the push, so two remain.
    while (q.size() >= limits_.per_key) {
        backlog_bytes_ -= q.front().payload.n;
        --backlog_count_;
        q.pop_front();
        expired_.fetch_add(1, std::memory_order_relaxed);
    }
    HeldPayload held;
    // An empty payload is held with null data and n 0, and adopt_live later points it at kNone.
    if (n > 0) {
        held.data.reset(new std::uint8_t[n]);
        std::memcpy(held.data.get(), p, n);
        held.n = n;
    }
    q.push_back(Held{now, std::move(held)});
    ++backlog_count_;
    backlog_bytes_ += n;
    backlogged_.fetch_add(1, std::memory_order_relaxed);
    if (backlog_count_ > limits_.total || backlog_bytes_ > limits_.total_bytes) enforce_totals(now);
}

// Over a total bound: first drop what has aged out everywhere, then the
// oldest frames of all keys until the bounds hold. Rare, so a scan is fine.
void TaskScheduler::enforce_totals(Clock::time_point now) {
    // Erasing through the returned iterator keeps the walk valid while empty queues are removed.
    for (auto it = backlog_.begin(); it != backlog_.end();) {
        prune_key(it->second, now);
        it = it->second.empty() ? backlog_.erase(it) : std::next(it);
    }
    while (backlog_count_ > limits_.total || backlog_bytes_ > limits_.total_bytes) {
        auto oldest = backlog_.end();
        for (auto it = backlog_.begin(); it != backlog_.end(); ++it)
            if (oldest == backlog_.end() || it->second.front().t < oldest->second.front().t) oldest = it;
        // If no keys are left while a bound is still exceeded, the loop ends instead of spinning.
        if (oldest == backlog_.end()) break;
        drop_front(oldest);
    }
}

std::size_t TaskScheduler::drop_backlog() {
    std::lock_guard lk(mu_);
    // Every held frame counts as expired, and the return value is how many were discarded.
    const std::size_t n = backlog_count_;
    backlog_.clear();
    backlog_count_ = 0;
    backlog_bytes_ = 0;
    expired_.fetch_add(n, std::memory_order_relaxed);
    return n;
}

std::vector<std::pair<std::string, std::shared_ptr<CaptureTask>>> TaskScheduler::table() const {
    std::lock_guard lk(mu_);
    // The copy includes null slots left by completed or ended tasks.
    return {table_.begin(), table_.end()};
}

std::size_t TaskScheduler::backlog_frames() const {
    std::lock_guard lk(mu_);
    return backlog_count_;
}

SchedulerStats TaskScheduler::stats() const {
    SchedulerStats s;
    // Each counter is read separately with relaxed order, so together they need not form one
    // consistent moment, unlike the pool's stats.
    s.frames = frames_.load(std::memory_order_relaxed);
    s.stored = stored_.load(std::memory_order_relaxed);
    s.backlogged = backlogged_.load(std::memory_order_relaxed);
    s.expired = expired_.load(std::memory_order_relaxed);
    s.short_frames = short_.load(std::memory_order_relaxed);
    s.full = full_.load(std::memory_order_relaxed);
    s.failed = failed_.load(std::memory_order_relaxed);
    s.chunks = pool_->stats();
    return s;
}

}  // namespace tarn::capture
