// Fuzz target: captured frames through the capture scheduler (frame layouts,
// keys, tasks and the early-reply backlog of capture::TaskScheduler).
//
// Byte 0 is the mode: bit 0 the layout (802.3 or UDP), bit 1 the backlog on,
// bit 2 a task waits for the frame's own key; the rest is one frame, routed
// twice, as in the Python target: a frame long enough for a key is stored for
// its task as frame[payload offset:] (empty when the frame ends before it),
// twice.
//
// With bit 3 set the rest is a program (harness take_items), one step per
// item: its first byte says what to do with the frame in the rest of the
// item (route it, register a task for its key with a count of -1 to 3, end
// that task or take its payloads as a receiver does: get_cache, take_new,
// take_rest), over a
// backlog with small bounds (bits 4..7 of the mode). Each task must hold only
// payloads of frames with its key (those taken, then those still held), in
// arrival order, at most its count; a
// frame for a live task that has room must land in it; the counters must
// add up (every payload stored is a live store or one taken from the
// backlog; the backlog holds what was put in minus what was dropped or
// taken).
// seeds: capture_process
#include "fuzz.hpp"

#include <tarn/bytes.hpp>
#include <tarn/capture.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace cap = tarn::capture;
using tarn::fuzz::Bytes;

namespace {

const cap::FrameLayout& layout_of(unsigned mode) { return (mode & 1) ? cap::kUdp : cap::kEthernet; }

std::string payload_of(const cap::FrameLayout& L, const Bytes& f) {
    const std::size_t from = std::min(L.payload_off, f.size());
    return std::string(f.begin() + static_cast<std::ptrdiff_t>(from), f.end());
}

// The key a receive asks for: the frame's source MAC and its length field
// read back into the wanted length.
std::string wanted_key(const cap::FrameLayout& L, const Bytes& f) {
    const long length = static_cast<long>(tarn::get_be(f.data() + L.len_off, 2)) - L.length_bias;
    FUZZ_CHECK(length >= L.min_length() && length <= L.max_length());
    return cap::make_key(L, f.data() + L.mac_off, 6, length);
}

Bytes eth_frame(const Bytes& payload) {
    Bytes f{0x02, 0, 0, 0, 0, 0x09, 0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    f.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    f.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
    return tarn::fuzz::concat(f, payload);
}

Bytes udp_frame(const Bytes& payload) {
    Bytes f{0x02, 0, 0, 0, 0, 0x09, 0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 0x08, 0x00};
    f.resize(14 + 20 + 4, 0);  // IPv4 header and UDP ports (not read)
    const std::size_t ulen = payload.size() + 8;
    f.push_back(static_cast<std::uint8_t>(ulen >> 8));
    f.push_back(static_cast<std::uint8_t>(ulen & 0xFF));
    f.push_back(0);
    f.push_back(0);
    return tarn::fuzz::concat(f, payload);
}

std::vector<Bytes> seeds() {
    using tarn::fuzz::concat;
    using tarn::fuzz::join_items;
    Bytes p1{1, 2, 3}, p2(46, 7);
    // programs: route early replies, register, route live ones, end
    Bytes e1 = eth_frame(p1), e2 = eth_frame(p2), u1 = udp_frame(p1);
    auto step = [](std::uint8_t op, const Bytes& f) { return concat(Bytes{op}, f); };
    return {
        concat(Bytes{0b110}, eth_frame(p1)),
        concat(Bytes{0b111}, udp_frame(p2)),
        concat(Bytes{0x2a}, join_items({step(0, e1), step(0, e1), step(0, e2), step(2 << 2 | 1, e1), step(0, e1),
                                        step(2, e1), step(1, e2), step(0, e2)})),
        concat(Bytes{0x1b}, join_items({step(0, u1), step(3 << 2 | 1, u1), step(0, u1), step(3, u1), step(2, u1)})),
        // a receiver taking payloads as they come (take_new), then the rest (take_rest)
        concat(Bytes{0x08}, join_items({step(4 << 2 | 1, e2), step(0, e2), step(1 << 2 | 2, e2), step(0, e2),
                                        step(3, e2), step(1 << 2 | 2, e2), step(0, e2), step(2 << 2 | 2, e2)})),
    };
}

// ------------------------------------------------------------ one frame

void one_frame(unsigned mode, const Bytes& frame) {
    const cap::FrameLayout& L = layout_of(mode);
    const bool backlog = mode & 2;
    cap::BacklogLimits limits;
    if (!backlog) limits.window = cap::Clock::duration::zero();
    cap::TaskScheduler s(L, limits);
    const bool keyed = frame.size() >= L.min_len;
    std::shared_ptr<cap::CaptureTask> t;
    if ((mode & 4) && keyed) {
        std::string key;
        FUZZ_CHECK(cap::frame_key(L, frame.data(), frame.size(), key));
        FUZZ_CHECK(key == wanted_key(L, frame));
        t = std::make_shared<cap::CaptureTask>(key, 2, std::make_shared<cap::TokenQueue>(2));
        if (!backlog) FUZZ_CHECK(s.registry(t));
    }
    const auto r1 = s.process(frame.data(), frame.size());
    const auto r2 = s.process(frame.data(), frame.size());
    if (!keyed) FUZZ_CHECK(r1 == cap::TaskScheduler::Route::NoKey && r2 == r1);
    if (!t) return;
    if (backlog) FUZZ_CHECK(s.registry(t));
    const std::string p = payload_of(L, frame);
    FUZZ_CHECK(t->get_cache() == std::vector<std::string>({p, p}));
    auto* q = static_cast<cap::TokenQueue*>(t->sink().get());
    FUZZ_CHECK(q->size() == 2);
    FUZZ_CHECK(s.backlog_frames() == 0);
}

// ------------------------------------------------------------ programs

struct Live {
    std::shared_ptr<cap::CaptureTask> task;
    std::size_t history_at = 0;  // history entries of the key before the task
    std::vector<std::string> taken;  // what take_new / take_rest handed over
};

bool is_subsequence(const std::vector<std::string>& part, const std::vector<std::string>& all, std::size_t from) {
    std::size_t i = 0;
    for (std::size_t k = from; k < all.size() && i < part.size(); ++k)
        if (all[k] == part[i]) ++i;
    return i == part.size();
}

void program(unsigned mode, const std::uint8_t* data, std::size_t n) {
    const cap::FrameLayout& L = layout_of(mode);
    cap::BacklogLimits limits;
    limits.window = std::chrono::hours(1);  // nothing ages out within one input
    limits.per_key = 1 + ((mode >> 4) & 3);
    limits.total = 1 + ((mode >> 6) & 3) * 2;
    limits.total_bytes = (mode & 0x20) ? 40 : 4096;
    cap::TaskScheduler s(L, limits);

    std::map<std::string, std::vector<std::string>> history;  // payloads routed, by key
    std::map<std::string, Live> tasks;
    std::uint64_t routed = 0, short_frames = 0, live_stores = 0, refused = 0;
    Bytes last;
    for (const Bytes& item : tarn::fuzz::take_items(data, n, 64)) {
        if (item.empty()) continue;
        const std::uint8_t op = item[0];
        Bytes frame(item.begin() + 1, item.end());
        if ((op & 3) == 3) frame = last;  // the previous frame once more
        frame.shrink_to_fit();
        const bool keyed = frame.size() >= L.min_len;
        std::string key;
        FUZZ_CHECK(cap::frame_key(L, frame.data(), frame.size(), key) == keyed);
        if (keyed) FUZZ_CHECK(key == wanted_key(L, frame));

        if ((op & 3) == 0 || (op & 3) == 3) {
            last = frame;
            ++routed;
            auto it = keyed ? tasks.find(key) : tasks.end();
            const bool room = it != tasks.end() && !it->second.task->is_terminated() && !it->second.task->is_full();
            const long before = room ? it->second.task->get_size() : 0;
            const auto r = s.process(frame.data(), frame.size());
            using Route = cap::TaskScheduler::Route;
            if (!keyed) {
                ++short_frames;
                FUZZ_CHECK(r == Route::NoKey);
                continue;
            }
            const std::string p = payload_of(L, frame);
            history[key].push_back(p);
            if (room) {
                FUZZ_CHECK(r == Route::Stored || r == Route::Completed);
                FUZZ_CHECK(it->second.task->get_size() == before + 1);
            } else if (it != tasks.end() && !it->second.task->is_terminated() && it->second.task->cnt() <= 0) {
                FUZZ_CHECK(r == Route::Full);
            }
            if (r == Route::Stored || r == Route::Completed) ++live_stores;
            if (r == Route::Backlogged && p.size() > limits.total_bytes) ++refused;
        } else if ((op & 3) == 1) {
            if (!keyed) continue;
            // counts of 0 and below are taken too (the Python task class takes any int):
            // such a task never completes, every frame for it is Full
            const long cnt = static_cast<long>((op >> 2) % 5) - 1;
            auto t = std::make_shared<cap::CaptureTask>(key, cnt, std::make_shared<cap::TokenQueue>(0));
            const auto previous = tasks.find(key);
            const bool busy = previous != tasks.end() && !previous->second.task->is_terminated() &&
                              !(previous->second.task->cnt() > 0 && previous->second.task->is_full());
            const bool ok = s.registry(t);
            // a task's entry is emptied when it completes; an ended one is replaced
            FUZZ_CHECK(ok == !busy);
            if (ok) tasks[key] = Live{t, 0, {}};
        } else {
            auto it = keyed ? tasks.find(key) : tasks.end();
            if (it == tasks.end()) continue;
            Live& live = it->second;
            const std::size_t had = live.taken.size();
            auto take = [&](const std::uint8_t* p, std::size_t len) {
                FUZZ_CHECK(p != nullptr);
                live.taken.emplace_back(reinterpret_cast<const char*>(p), len);
            };
            switch ((op >> 2) % 3) {
                case 0: live.task->get_cache(); break;
                case 1: FUZZ_CHECK(live.task->take_new(take) == live.taken.size() - had); break;
                case 2:
                    FUZZ_CHECK(live.task->take_rest(take) == live.taken.size() - had);
                    FUZZ_CHECK(live.task->is_terminated() && live.task->snapshot().empty());
                    break;
            }
        }
        FUZZ_CHECK(s.backlog_frames() <= limits.total);
    }

    // every task holds payloads of its key, in arrival order, at most its count
    std::uint64_t held = 0;
    for (const auto& [key, live] : tasks) {
        auto got = live.taken;
        for (auto& p : live.task->snapshot()) got.push_back(std::move(p));
        FUZZ_CHECK(static_cast<long>(got.size()) <= std::max(0L, live.task->cnt()));
        FUZZ_CHECK(is_subsequence(got, history[key], live.history_at));
        held += got.size();
    }
    const cap::SchedulerStats st = s.stats();
    FUZZ_CHECK(st.frames == routed);
    FUZZ_CHECK(st.short_frames == short_frames);
    FUZZ_CHECK(st.stored >= live_stores);
    FUZZ_CHECK(st.expired >= refused);
    // tasks replaced by a later registry are gone from `tasks`: only a bound here
    FUZZ_CHECK(held <= st.stored);
    const std::uint64_t from_backlog = st.stored - live_stores;
    FUZZ_CHECK(st.backlogged >= (st.expired - refused) + from_backlog);
    FUZZ_CHECK(s.backlog_frames() == st.backlogged - (st.expired - refused) - from_backlog);
}

}  // namespace

TARN_FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t n) {
    if (n == 0) return 0;
    const unsigned mode = data[0];
    if (mode & 8) {
        program(mode, data + 1, n - 1);
    } else {
        Bytes frame(data + 1, data + n);  // exactly the frame
        one_frame(mode, frame);
    }
    return 0;
}
