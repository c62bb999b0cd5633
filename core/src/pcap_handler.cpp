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
    mutable std::mutex mu;  // guards everything below but `stop`
    std::condition_variable ended;
    std::mutex send_mu;     // taken before mu; held while sending, and to close
    pcap_t* p = nullptr;
    bool ever_opened = false;
    bool running = false;
    bool close_on_exit = false;  // close() was called from inside the loop
    std::thread::id run_thread;
    std::atomic<bool> stop{false};
    int wake_fd = -1;  // eventfd: wakes the loop's poll on stop()
    std::atomic<std::uint64_t> delivered{0};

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
        impl_->run_thread = std::this_thread::get_id();
        p = impl_->p;
    }
    LoopCtx ctx{&sink, 0};
    std::string error;
    pollfd fds[2] = {{pcap_get_selectable_fd(p), POLLIN, 0}, {impl_->wake_fd, POLLIN, 0}};
    while (!impl_->stop.load(std::memory_order_relaxed)) {
        int r = pcap_dispatch(p, -1, on_packet, reinterpret_cast<u_char*>(&ctx));
        if (r == PCAP_ERROR_BREAK) break;
        if (r > 0) impl_->delivered.fetch_add(static_cast<std::uint64_t>(r), std::memory_order_relaxed);
        if (r < 0) {
            error = device_ + ": " + pcap_geterr(p);
            break;
        }
        if (r == 0) {
            int pr = ::poll(fds, 2, 250);
            if (pr < 0 && errno != EINTR) {
                error = device_ + ": poll: " + std::strerror(errno);
                break;
            }
        }
    }
    bool close_now;
    {
        std::lock_guard lk(impl_->mu);
        impl_->running = false;
        close_now = impl_->close_on_exit;
    }
    if (close_now) {
        std::lock_guard sl(impl_->send_mu);
        std::lock_guard lk(impl_->mu);
        if (!impl_->running) impl_->close_locked();
    }
    impl_->ended.notify_all();
    if (!error.empty() && !impl_->stop.load()) throw CaptureError(error);
    return ctx.n;
}

void PcapHandler::stop() {
    impl_->stop.store(true);
    if (impl_->wake_fd >= 0) {
        std::uint64_t one = 1;
        (void)!::write(impl_->wake_fd, &one, sizeof one);
    }
    std::lock_guard lk(impl_->mu);
    if (impl_->p) pcap_breakloop(impl_->p);
}

void PcapHandler::close(const std::function<void(const std::function<bool()>&)>& wait) {
    stop();
    {
        std::unique_lock lk(impl_->mu);
        if (impl_->running) {
            if (impl_->run_thread == std::this_thread::get_id()) {
                impl_->close_on_exit = true;  // the loop closes on its way out
                return;
            }
            if (!wait) impl_->ended.wait(lk, [this] { return !impl_->running; });
        }
    }
    if (wait) {
        wait([this] {
            std::lock_guard lk(impl_->mu);
            return !impl_->running;
        });
    }
    std::lock_guard sl(impl_->send_mu);
    std::lock_guard lk(impl_->mu);
    if (!impl_->running) impl_->close_locked();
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
void PcapHandler::close(const std::function<void(const std::function<bool()>&)>&) {}
void PcapHandler::send(const std::uint8_t*, std::size_t) { no_pcap(); }
CaptureStats PcapHandler::stats() const { return {}; }

#endif

}  // namespace tarn::capture
