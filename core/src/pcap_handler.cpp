#include "tarn/pcap_handler.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef TARN_HAVE_PCAP
#include <pcap/pcap.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/if_packet.h>
#endif
#endif

namespace tarn::capture {

#ifdef TARN_HAVE_PCAP

bool have_pcap() { return true; }

namespace {
// MTU + 18 of a device, or 9216 (a jumbo frame) when it cannot be asked.
int snaplen_for(const std::string& device) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 9216;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, device.c_str(), IFNAMSIZ - 1);
    int mtu = ::ioctl(fd, SIOCGIFMTU, &ifr) == 0 ? ifr.ifr_mtu : 0;
    ::close(fd);
    return mtu > 0 ? std::min(mtu + 18, 262144) : 9216;
}
}  // namespace

struct PcapHandler::Impl {
    mutable std::mutex mu;  // guards everything below but the atomics and read_mu's
    std::condition_variable ended;  // the loop or a leader left (with mu)
    std::mutex send_mu;     // taken before mu; held while sending, and to close
    pcap_t* p = nullptr;
    bool ever_opened = false;
    bool running = false;
    FrameSink* loop_sink = nullptr;  // the running loop's sink
    bool close_on_exit = false;  // close() was called from inside the loop
    std::thread::id run_thread;
    std::atomic<bool> stop{false};
    int wake_fd = -1;  // eventfd: wakes the loop's (or a leader's) poll on stop()
    std::atomic<std::uint64_t> delivered{0};
    std::atomic<std::uint64_t> led_frames{0};

    // Held by the thread that reads the capture buffer (the loop or a
    // leader) for one read; taken before mu, never after.
    std::mutex read_mu;
    // A receiver leads (set and cleared with mu; read without it by the
    // loop): the loop leaves the capture to it. The loop then
    // waits on lead_cv, out of the capture's wait queue (a frame wakes the
    // leader alone), until the lead ends (or every kLeadCheck, to look).
    // Frames meanwhile wait in the capture buffer, in order.
    std::atomic<bool> led{false};
    std::mutex lead_mu;
    std::condition_variable lead_cv;
    static constexpr std::chrono::milliseconds kLeadCheck{1};

    // Closes the capture; called with send_mu and mu held.
    void close_locked() {
        if (p) {
            pcap_close(p);
            p = nullptr;
        }
    }
};

PcapHandler::PcapHandler(std::string device, CaptureOptions opts)
    : device_(std::move(device)), opts_(opts), impl_(new Impl) {
    impl_->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

PcapHandler::~PcapHandler() {
    try {
        close();
    } catch (...) {
    }
    if (impl_->wake_fd >= 0) ::close(impl_->wake_fd);
    delete impl_;
}

void PcapHandler::open() {
    std::lock_guard sl(impl_->send_mu);
    std::lock_guard lk(impl_->mu);
    if (impl_->p) return;
    char errbuf[PCAP_ERRBUF_SIZE] = {0};
    pcap_t* p = pcap_create(device_.c_str(), errbuf);
    if (!p) throw CaptureError(errbuf);
    auto fail = [&](const std::string& what) {
        std::string msg = what + ": " + pcap_geterr(p);
        pcap_close(p);
        throw CaptureError(msg);
    };
    pcap_set_snaplen(p, opts_.snaplen > 0 ? opts_.snaplen : snaplen_for(device_));
    pcap_set_promisc(p, opts_.promiscuous ? 1 : 0);
    pcap_set_timeout(p, 100);
    if (opts_.immediate) pcap_set_immediate_mode(p, 1);
    if (opts_.buffer_bytes > 0) pcap_set_buffer_size(p, opts_.buffer_bytes);
    int rc = pcap_activate(p);
    if (rc < 0) {
        std::string msg = device_ + ": " + pcap_statustostr(rc);
        if (rc == PCAP_ERROR || rc == PCAP_ERROR_NO_SUCH_DEVICE || rc == PCAP_ERROR_PERM_DENIED)
            msg = device_ + ": " + pcap_geterr(p);
        pcap_close(p);
        throw CaptureError(msg, rc == PCAP_ERROR_PERM_DENIED ? EPERM
                                : rc == PCAP_ERROR_NO_SUCH_DEVICE ? ENODEV
                                                                  : 0);
    }
    if (opts_.inbound_only) {
        pcap_setdirection(p, PCAP_D_IN);  // best effort
#if defined(__linux__) && defined(PACKET_IGNORE_OUTGOING)
        // libpcap drops the host's own outgoing frames only after the kernel
        // copied each into the capture ring and woke the capture thread, on
        // the sending thread's time: ask the kernel not to hand them over at
        // all (Linux 4.20 on; best effort like the direction itself).
        int one = 1;
        ::setsockopt(pcap_fileno(p), SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
#endif
    }
    if (pcap_setnonblock(p, 1, errbuf) < 0) fail("pcap_setnonblock");
    impl_->p = p;
    impl_->ever_opened = true;
    impl_->close_on_exit = false;
    impl_->stop.store(false);
    std::uint64_t drain;
    while (impl_->wake_fd >= 0 && ::read(impl_->wake_fd, &drain, sizeof drain) > 0) {
    }
}

bool PcapHandler::is_open() const {
    std::lock_guard lk(impl_->mu);
    return impl_->p != nullptr;
}

bool PcapHandler::running() const {
    std::lock_guard lk(impl_->mu);
    return impl_->running;
}

namespace {
struct LoopCtx {
    FrameSink* sink;
    std::uint64_t n;
};
void on_packet(u_char* user, const pcap_pkthdr* h, const u_char* bytes) {
    auto* ctx = reinterpret_cast<LoopCtx*>(user);
    FrameInfo info;
    info.ts_sec = h->ts.tv_sec;
    info.ts_usec = h->ts.tv_usec;
    info.caplen = h->caplen;
    info.len = h->len;
    ctx->sink->on_frame(bytes, h->caplen, info);
    ++ctx->n;
}
}  // namespace

// While frames stream (kStreamRun or more read since the loop last waited on
// the capture), the loop reads the capture buffer again after a nap of
// kStreamNap when it finds it empty, instead of waiting to be woken by the
// next frame: a wake-up per frame costs more than the frame (on the CPU that
// delivers it, the sender's on a veth pair, and on the loop's own), and the
// buffer holds thousands of frames. A nap after which nothing came ends the
// stream. Short bursts (a reply, a few frames) are never held back.
namespace {
constexpr std::uint64_t kStreamRun = 64;
constexpr std::chrono::microseconds kStreamNap{50};
}  // namespace

std::uint64_t PcapHandler::run(FrameSink& sink) {
    pcap_t* p;
    {
        std::lock_guard lk(impl_->mu);
        if (!impl_->p) {
            if (impl_->ever_opened) return 0;  // closed before the loop began
            throw CaptureError("capture is not open: enter the handler first", ENOTCONN);
        }
        if (impl_->running) throw CaptureError("the capture loop is already running", EBUSY);
        if (impl_->stop.load()) return 0;
        impl_->running = true;
        impl_->loop_sink = &sink;
        impl_->run_thread = std::this_thread::get_id();
        p = impl_->p;
    }
    const std::uint64_t led_before = impl_->led_frames.load();
    LoopCtx ctx{&sink, 0};
    std::string error;
    pollfd fds[2] = {{pcap_get_selectable_fd(p), POLLIN, 0}, {impl_->wake_fd, POLLIN, 0}};
    std::uint64_t run_frames = 0;  // frames read since the loop last waited on the capture
    bool napped = false;           // the last empty read followed a nap
    while (!impl_->stop.load(std::memory_order_relaxed)) {
        if (impl_->led.load()) {
            std::unique_lock lk(impl_->lead_mu);
            impl_->lead_cv.wait_for(lk, Impl::kLeadCheck, [this] { return !impl_->led.load() || impl_->stop.load(); });
            continue;
        }
        int r;
        {
            std::lock_guard rl(impl_->read_mu);
            if (impl_->led.load()) continue;  // a leader came first: its reads come first
            sink.begin_frames();
            r = pcap_dispatch(p, -1, on_packet, reinterpret_cast<u_char*>(&ctx));
            sink.end_frames();
        }
        if (r == PCAP_ERROR_BREAK) break;
        if (r > 0) impl_->delivered.fetch_add(static_cast<std::uint64_t>(r), std::memory_order_relaxed);
        if (r < 0) {
            error = device_ + ": " + pcap_geterr(p);
            break;
        }
        if (r > 0) {
            run_frames += static_cast<std::uint64_t>(r);
            napped = false;
            continue;
        }
        if (run_frames >= kStreamRun && !napped) {
            // a stream: read again after a nap rather than be woken per frame
            napped = true;
            const timespec nap{0, static_cast<long>(std::chrono::nanoseconds(kStreamNap).count())};
            if (::ppoll(fds + 1, 1, &nap, nullptr) < 0 && errno != EINTR) {
                error = device_ + ": poll: " + std::strerror(errno);
                break;
            }
            continue;
        }
        run_frames = 0;  // nothing came during a nap, or no stream: wait for the next frame
        napped = false;
        int pr = ::poll(fds, 2, 250);
        if (pr < 0 && errno != EINTR) {
            error = device_ + ": poll: " + std::strerror(errno);
            break;
        }
    }
    bool close_now;
    {
        std::lock_guard lk(impl_->mu);
        impl_->running = false;
        impl_->loop_sink = nullptr;
        close_now = impl_->close_on_exit;
    }
    if (close_now) {
        std::lock_guard sl(impl_->send_mu);
        std::lock_guard lk(impl_->mu);
        if (!impl_->running && !impl_->led.load()) impl_->close_locked();
    }
    impl_->ended.notify_all();
    if (!error.empty() && !impl_->stop.load()) throw CaptureError(error);
    return ctx.n + (impl_->led_frames.load() - led_before);
}

PcapHandler::Lead PcapHandler::lead(FrameSink& sink, std::chrono::nanoseconds limit,
                                    const std::function<bool()>& done) noexcept {
    pcap_t* p;
    {
        std::lock_guard lk(impl_->mu);
        if (!impl_->p || !impl_->running || impl_->led.load() || impl_->loop_sink != &sink || impl_->stop.load())
            return Lead::NotLed;
        impl_->led.store(true);
        p = impl_->p;
    }
    Lead result = Lead::TimedOut;
    LoopCtx ctx{&sink, 0};
    {
        using clock = std::chrono::steady_clock;
        const auto deadline = clock::now() + limit;
        pollfd fds[2] = {{pcap_get_selectable_fd(p), POLLIN, 0}, {impl_->wake_fd, POLLIN, 0}};
        try {
            // Wait first, then read: the wait returns at once when the
            // capture buffer holds a frame (one the loop left, too), and a
            // read of an empty buffer would cost libpcap a system call.
            // A lead whose time is up before it read at all reads once
            // without waiting (catch_up()).
            bool finished = done();
            bool read_once = false;
            while (!finished) {
                const auto left = deadline - clock::now();
                if (impl_->stop.load()) {
                    result = Lead::Stopped;
                    break;
                }
                if (left <= clock::duration::zero()) {
                    if (read_once) break;
                } else {
                    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
                    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
                    const int ready = ::ppoll(fds, 2, &ts, nullptr);
                    if (ready < 0) {
                        if (errno != EINTR) result = Lead::Stopped;
                        break;  // a signal: the caller answers it
                    }
                    if (ready == 0 || fds[0].revents == 0) continue;  // the time is up, or stop()
                }
                read_once = true;
                int r;
                {
                    // waits at most for a read of the loop's under way
                    std::lock_guard rl(impl_->read_mu);
                    sink.begin_frames();
                    r = pcap_dispatch(p, -1, on_packet, reinterpret_cast<u_char*>(&ctx));
                    sink.end_frames();
                }
                if (r < 0) {  // stopped, or failed: the loop ends and says why
                    result = Lead::Stopped;
                    break;
                }
                finished = done();
            }
            if (finished) result = Lead::Done;
        } catch (...) {
            result = Lead::Stopped;
        }
        impl_->led_frames.fetch_add(ctx.n);
        impl_->delivered.fetch_add(ctx.n, std::memory_order_relaxed);
    }
    bool close_now;
    {
        std::lock_guard lk(impl_->mu);
        impl_->led.store(false);
        close_now = impl_->close_on_exit && !impl_->running;
    }
    // The loop takes over at once: frames that come now (a repeated reply)
    // are sorted as they come, as when no one led, so that the drop before
    // the next request finds them. (lead_mu taken once: a loop that has just
    // seen `led` set is then asleep and is woken.)
    { std::lock_guard wake(impl_->lead_mu); }
    impl_->lead_cv.notify_all();
    if (close_now) {  // the loop ended while this thread led: close as it would have
        std::lock_guard sl(impl_->send_mu);
        std::lock_guard lk(impl_->mu);
        if (!impl_->running && !impl_->led.load()) impl_->close_locked();
    }
    impl_->ended.notify_all();
    return result;
}

void PcapHandler::stop() {
    impl_->stop.store(true);
    if (impl_->wake_fd >= 0) {
        std::uint64_t one = 1;
        (void)!::write(impl_->wake_fd, &one, sizeof one);
    }
    impl_->lead_cv.notify_all();
    std::lock_guard lk(impl_->mu);
    if (impl_->p) pcap_breakloop(impl_->p);
}

void PcapHandler::close(const std::function<void(const std::function<bool()>&)>& wait) {
    stop();
    auto idle = [this] { return !impl_->running && !impl_->led.load(); };
    {
        std::unique_lock lk(impl_->mu);
        if (impl_->running && impl_->run_thread == std::this_thread::get_id()) {
            impl_->close_on_exit = true;  // the loop closes on its way out
            return;
        }
        if (!wait) impl_->ended.wait(lk, idle);
    }
    if (wait) {
        wait([this, &idle] {
            std::lock_guard lk(impl_->mu);
            return idle();
        });
    }
    std::lock_guard sl(impl_->send_mu);
    std::lock_guard lk(impl_->mu);
    if (idle()) impl_->close_locked();
}

void PcapHandler::send(const std::uint8_t* frame, std::size_t n) {
    std::lock_guard sl(impl_->send_mu);
    pcap_t* p;
    {
        std::lock_guard lk(impl_->mu);
        p = impl_->p;
    }
    if (!p) throw CaptureError("capture is not open: enter the handler first", ENOTCONN);
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + opts_.send_retry_budget;
    auto backoff = std::chrono::microseconds(20);
    for (;;) {
        if (pcap_inject(p, frame, n) >= 0) return;
        const int e = errno;
        if ((e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS) && clock::now() < deadline) {
            std::this_thread::sleep_for(backoff);
            backoff = std::min(backoff * 2, std::chrono::microseconds(5000));
            continue;
        }
        throw CaptureError(device_ + ": " + pcap_geterr(p), e);
    }
}

CaptureStats PcapHandler::stats() const {
    CaptureStats s;
    s.delivered = impl_->delivered.load(std::memory_order_relaxed);
    s.led = impl_->led_frames.load(std::memory_order_relaxed);
    s.leading = impl_->led.load();
    std::lock_guard lk(impl_->mu);
    pcap_stat ps{};
    if (impl_->p && pcap_stats(impl_->p, &ps) == 0) {
        s.received = ps.ps_recv;
        s.dropped = ps.ps_drop;
        s.if_dropped = ps.ps_ifdrop;
    }
    return s;
}

#else  // no libpcap in this build

bool have_pcap() { return false; }

struct PcapHandler::Impl {};
PcapHandler::PcapHandler(std::string device, CaptureOptions opts)
    : device_(std::move(device)), opts_(opts), impl_(new Impl) {}
PcapHandler::~PcapHandler() { delete impl_; }
static void no_pcap() { throw CaptureError("this build has no libpcap", ENOSYS); }
void PcapHandler::open() { no_pcap(); }
bool PcapHandler::is_open() const { return false; }
bool PcapHandler::running() const { return false; }
std::uint64_t PcapHandler::run(FrameSink&) {
    no_pcap();
    return 0;
}
void PcapHandler::stop() {}
PcapHandler::Lead PcapHandler::lead(FrameSink&, std::chrono::nanoseconds, const std::function<bool()>&) noexcept {
    return Lead::NotLed;
}
void PcapHandler::close(const std::function<void(const std::function<bool()>&)>&) {}
void PcapHandler::send(const std::uint8_t*, std::size_t) { no_pcap(); }
CaptureStats PcapHandler::stats() const { return {}; }

#endif

}  // namespace tarn::capture
