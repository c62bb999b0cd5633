// ADC result frames: their lengths, conversion of big-endian int16 samples to
// float64 and the packet-number ordering of "v5" frames (see frames.hpp).
//
// The conversion is the hot path of every acquisition read: it runs over whole
// acquisitions (tens of megabytes) and is written to keep up with a plain
// memory copy: 16 samples per step with AVX2 where the processor has it,
// 8 with SSE2 otherwise, a scalar loop for the rest. Every path gives the
// exact sample values (int16 -> double is exact).
#include <tarn/frames.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#define TARN_FRAMES_X86 1
#endif

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#include <cerrno>
#endif

namespace tarn::frames {

#if defined(__linux__)
// Linux 5.14: populate the page tables writable without writing.
constexpr int kPopulateWrite =
#ifdef MADV_POPULATE_WRITE
    MADV_POPULATE_WRITE;
#else
    23;
#endif
#endif

Generation generation_of(std::string_view version) {
    if (version == "v5") return Generation::v5;
    if (version == "v9") return Generation::v9;
    return Generation::other;
}

long frame_length(Generation g, Mode m) {
    if (g != Generation::v5) return AVG_MODE_DATA_LEN;  // raw frames too
    return m == Mode::raw ? RAW_MODE_DATA_LEN_V5 : AVG_MODE_DATA_LEN_V5;
}

DemodLayout demod_layout(Generation g) {
    switch (g) {
        case Generation::v5:
            // per window and point: 8 channels x (I, Q) x 2 bytes; 64 bytes behind the values
            return {static_cast<long long>(kChannels * 2 * 2), 0, static_cast<long long>(kPacketNumberLen + 64),
                    kPacketNumberLen};
        case Generation::v9:
            return {0, 80, 8, 0};
        case Generation::other:
            break;
    }
    return {0, 80, 4, 0};
}

std::optional<long long> demod_frame_length(Generation g, long long wid_count, long long freq_cnt) {
    if (wid_count < 0 || freq_cnt < 0) return std::nullopt;
    const DemodLayout l = demod_layout(g);
    long long per_window = 0, windows = 0, length = 0;
    if (__builtin_mul_overflow(l.per_window_point, freq_cnt, &per_window) ||
        __builtin_add_overflow(per_window, l.per_window, &per_window) ||
        __builtin_mul_overflow(wid_count, per_window, &windows) ||
        __builtin_add_overflow(windows, l.fixed, &length))
        return std::nullopt;
    return length;
}

namespace {

constexpr std::size_t kMaxThreads = 4;
constexpr std::size_t kBytesPerThread = std::size_t(4) << 20;  // below this a thread is not worth it

inline double one(const std::uint8_t* p) noexcept {
    return static_cast<double>(static_cast<std::int16_t>(static_cast<std::uint16_t>((p[0] << 8) | p[1])));
}

void scalar(const std::uint8_t* src, std::size_t count, double* dst) noexcept {
    for (std::size_t i = 0; i < count; ++i) dst[i] = one(src + 2 * i);
}

#ifdef TARN_FRAMES_X86
// SSE2 (every x86-64): swap the bytes of each 16-bit lane with shifts, sign-
// extend to 32 bits by unpacking and an arithmetic shift, convert pairs.
void sse2(const std::uint8_t* src, std::size_t count, double* dst) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i));
        v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
        __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
        __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
        _mm_storeu_pd(dst + i, _mm_cvtepi32_pd(lo));
        _mm_storeu_pd(dst + i + 2, _mm_cvtepi32_pd(_mm_shuffle_epi32(lo, 0x4E)));
        _mm_storeu_pd(dst + i + 4, _mm_cvtepi32_pd(hi));
        _mm_storeu_pd(dst + i + 6, _mm_cvtepi32_pd(_mm_shuffle_epi32(hi, 0x4E)));
    }
    scalar(src + 2 * i, count - i, dst + i);
}

__attribute__((target("avx2"))) void avx2(const std::uint8_t* src, std::size_t count, double* dst) noexcept {
    const __m128i swap = _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        __m128i a = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i)), swap);
        __m128i b = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i + 16)), swap);
        __m256i a32 = _mm256_cvtepi16_epi32(a);
        __m256i b32 = _mm256_cvtepi16_epi32(b);
        _mm256_storeu_pd(dst + i, _mm256_cvtepi32_pd(_mm256_castsi256_si128(a32)));
        _mm256_storeu_pd(dst + i + 4, _mm256_cvtepi32_pd(_mm256_extracti128_si256(a32, 1)));
        _mm256_storeu_pd(dst + i + 8, _mm256_cvtepi32_pd(_mm256_castsi256_si128(b32)));
        _mm256_storeu_pd(dst + i + 12, _mm256_cvtepi32_pd(_mm256_extracti128_si256(b32, 1)));
    }
    sse2(src + 2 * i, count - i, dst + i);
}

using Kernel = void (*)(const std::uint8_t*, std::size_t, double*) noexcept;
Kernel pick() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? &avx2 : &sse2;
}
#endif

}  // namespace

void be16_to_f64(const std::uint8_t* src, std::size_t count, double* dst) noexcept {
#ifdef TARN_FRAMES_X86
    static const Kernel kernel = pick();
    kernel(src, count, dst);
#else
    scalar(src, count, dst);
#endif
}

namespace {

void decode_range(const Span* frames, std::size_t first, std::size_t last, std::size_t offset,
                  std::size_t per_frame, double* dst, std::size_t limit) noexcept {
    for (std::size_t i = first; i < last; ++i) {
        std::size_t at = i * per_frame;
        if (at >= limit) break;
        be16_to_f64(frames[i].data + offset, std::min(per_frame, limit - at), dst + at);
    }
}

}  // namespace

std::size_t decode_threads(std::size_t nframes, std::size_t per_frame, std::size_t limit) noexcept {
    if (per_frame == 0) return 1;
    nframes = std::min(nframes, (limit + per_frame - 1) / per_frame);
    const std::size_t bytes = std::min(limit, nframes * per_frame) * sizeof(double);
    std::size_t parts = std::min<std::size_t>({kMaxThreads, bytes / kBytesPerThread, nframes});
    if (parts > 1) {
        const unsigned hw = std::thread::hardware_concurrency();
        if (hw) parts = std::min<std::size_t>(parts, hw);
    }
    return std::max<std::size_t>(parts, 1);
}

void decode_slots(const Span* frames, std::size_t nframes, std::size_t offset, std::size_t per_frame,
                  double* dst, std::size_t limit) noexcept {
    if (per_frame == 0) return;
    // A large result is mostly fresh memory: the first touch of each page
    // (a fault, the kernel clearing it) costs more than the conversion. Split
    // it over a few threads so those faults run side by side; each thread
    // writes its own frames' slots. Small results stay on this thread.
    const std::size_t parts = decode_threads(nframes, per_frame, limit);
    nframes = std::min(nframes, (limit + per_frame - 1) / per_frame);  // frames past the limit: unread
    if (parts <= 1) {
        decode_range(frames, 0, nframes, offset, per_frame, dst, limit);
        return;
    }
    std::vector<std::thread> helpers;
    const std::size_t step = (nframes + parts - 1) / parts;
    std::size_t mine_last = std::min(step, nframes);
    try {
        helpers.reserve(parts - 1);
        for (std::size_t first = step; first < nframes; first += step) {
            std::size_t last = std::min(first + step, nframes);
            helpers.emplace_back(decode_range, frames, first, last, offset, per_frame, dst, limit);
        }
    } catch (...) {
        // no thread to be had: this thread does the frames no helper took
        std::size_t taken_to = step * (helpers.size() + 1);
        decode_range(frames, std::min(taken_to, nframes), nframes, offset, per_frame, dst, limit);
    }
    decode_range(frames, 0, mine_last, offset, per_frame, dst, limit);
    for (auto& t : helpers) t.join();
}

bool SlotWriter::put(const std::uint8_t* frame, std::size_t n) noexcept {
    if (count_ >= slots_ || n < offset_ || (n - offset_) / 2 < per_frame_) return false;
    be16_to_f64(frame + offset_, per_frame_, dst_ + count_ * per_frame_);
    ++count_;
    return true;
}

struct Prefault::State {
    std::atomic<bool> stop{false};
    std::thread worker;
};

Prefault::Prefault(void* data, std::size_t bytes) noexcept {
#if defined(__linux__)
    if (bytes < kMinBytes) return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto from = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
    const auto to = (reinterpret_cast<std::uintptr_t>(data) + bytes) / page * page;
    if (to <= from) return;
    try {
        state_ = new State;
        state_->worker = std::thread([s = state_, from, to] {
            constexpr std::uintptr_t kPiece = std::uintptr_t(2) << 20;
            for (std::uintptr_t at = from; at < to && !s->stop.load(std::memory_order_relaxed); at += kPiece) {
                const std::size_t n = static_cast<std::size_t>(std::min(kPiece, to - at));
                if (::madvise(reinterpret_cast<void*>(at), n, kPopulateWrite) != 0 && errno != EINTR &&
                    errno != EAGAIN)
                    break;  // not on this system (EINVAL), or no memory: the writer faults on its own
            }
        });
    } catch (...) {
        delete state_;
        state_ = nullptr;
    }
#else
    (void)data;
    (void)bytes;
#endif
}

Prefault::~Prefault() {
    if (!state_) return;
    state_->stop.store(true, std::memory_order_relaxed);
    state_->worker.join();
    delete state_;
}

std::string demod_count_message(std::size_t frames, std::size_t triggers) {
    return std::to_string(frames) + (frames == 1 ? " frame" : " frames") + " for " + std::to_string(triggers) +
           (triggers == 1 ? " trigger" : " triggers") + ": the decoder needs exactly " + std::to_string(triggers) +
           " (one per trigger)";
}

Order order_by_number(const Span* frames, std::size_t nframes, std::size_t first_few) {
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::vector<std::size_t> slot(65536, none);  // packet number -> last frame holding it
    Order o;
    for (std::size_t i = 0; i < nframes; ++i) {
        const std::uint8_t* p = frames[i].data;
        std::uint16_t key = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
        if (slot[key] != none) {
            ++o.repeated;
            if (o.repeated_first.size() < first_few) o.repeated_first.push_back(key);
        }
        slot[key] = i;
    }
    if (nframes == 0) return o;
    std::size_t lo = 0, hi = 65535;
    while (slot[lo] == none) ++lo;
    while (slot[hi] == none) --hi;
    o.lowest = static_cast<std::uint16_t>(lo);
    o.highest = static_cast<std::uint16_t>(hi);
    o.index.reserve(nframes - o.repeated);
    for (std::size_t k = lo; k <= hi; ++k) {
        if (slot[k] != none) {
            o.index.push_back(slot[k]);
        } else {
            ++o.missing;
            if (o.missing_first.size() < first_few) o.missing_first.push_back(static_cast<std::uint16_t>(k));
        }
    }
    return o;
}

}  // namespace tarn::frames
