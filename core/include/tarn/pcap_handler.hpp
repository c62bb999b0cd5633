// Live capture and frame injection on one device, over libpcap.
//
//   auto h = std::make_shared<PcapHandler>("eth1");
//   h->open();                         // immediate mode, large buffer, no filter
//   std::thread t([h, sink] { h->run(*sink); });   // blocking loop
//   h->send(frame, n);                 // any thread; serialised, retried on a full queue
//   h->lead(*sink, slice, done);       // a waiting receiver reads the capture itself
//   h->close();                        // stops the loop, waits for it, closes
//
// Ownership: callers keep the handler in a shared_ptr and the capture thread
// holds its own copy for the duration of run(), so destroying the owner while
// capturing cannot free what the loop uses. close() waits for a running loop
// to end before it closes the capture (except when called from inside the
// loop, where the loop closes it on its way out).
//
// Leading: one thread at a time reads the capture, the loop's or a receiver's
// that waits for a frame (lead()). While a receiver leads, the loop leaves the
// capture to it; the frame it waits for then wakes the receiver itself, where
// the loop would have been woken first and then have woken the receiver. A
// leader delivers to the loop's own sink, in the loop's way (frames in capture
// order, brackets per read), so nothing is lost or reordered by the change of
// reader.
#pragma once

#include <tarn/capture.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace tarn::capture {

// A capture failure; `code` is an errno value when the system gave one, else 0.
class CaptureError : public std::runtime_error {
public:
    CaptureError(const std::string& what, int code = 0) : std::runtime_error(what), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

struct CaptureOptions {
    // Bytes kept of each frame; 0: the device's MTU + 18 (header and VLAN tag),
    // which also sizes the kernel ring's slots: a 64 KiB snapshot would leave
    // room for only a hundred or so frames.
    int snaplen = 0;
    int buffer_bytes = 8 << 20;  // kernel capture buffer
    bool promiscuous = true;     // replies are matched by source, whatever their destination
    bool immediate = true;       // deliver each frame at once, no block time-out
    bool inbound_only = true;    // do not capture our own sent frames
    // send(): total time spent retrying a full send queue before giving up
    std::chrono::milliseconds send_retry_budget{1000};
};

struct CaptureStats {
    std::uint64_t delivered = 0;  // frames handed to a sink
    std::uint64_t led = 0;        // of them, by a leading receiver (lead())
    bool leading = false;         // a receiver reads the capture now
    std::uint64_t received = 0;   // pcap_stats ps_recv (0 when unavailable)
    std::uint64_t dropped = 0;    // ps_drop
    std::uint64_t if_dropped = 0; // ps_ifdrop
};

class PcapHandler {
public:
    explicit PcapHandler(std::string device, CaptureOptions opts = {});
    ~PcapHandler();
    PcapHandler(const PcapHandler&) = delete;
    PcapHandler& operator=(const PcapHandler&) = delete;

    const std::string& device() const { return device_; }

    // Opens the live capture. Opening an open handler does nothing.
    void open();
    bool is_open() const;

    // Blocks, delivering every captured frame to `sink`, until stop() or
    // close(). Returns the number of frames delivered. Throws CaptureError
    // when the handler was never opened, when another run() is active, or on
    // a capture error; returns 0 at once after close() or stop().
    std::uint64_t run(FrameSink& sink);
    bool running() const;

    // Makes the current (or the next) run() return; the capture stays open.
    // open() clears it.
    void stop();

    // Reads the capture on the calling thread instead of the loop, for a
    // receiver that waits for a frame: delivers every frame to `sink`, as the
    // loop would, until `done()` is true (asked before the first read and
    // after each) or `limit` has passed, then leaves the capture to the loop
    // again. `done` runs with the capture held: it must not wait. Only while
    // the loop runs with this very sink, and only one thread at a time:
    // NotLed at once otherwise (the caller then waits as it would have).
    // Stopped when the capture stopped or failed meanwhile (the loop reports
    // a failure). Never throws; close() waits for a leader to leave.
    enum class Lead { NotLed, Done, TimedOut, Stopped };
    Lead lead(FrameSink& sink, std::chrono::nanoseconds limit, const std::function<bool()>& done) noexcept;

    // Delivers to `sink` (the loop's) what the capture buffer holds now, on
    // the calling thread, without waiting (a lead of no time, which reads
    // once): frames that came but that the loop has not yet read are then
    // sorted, e.g. before the replies nobody took are dropped. False where
    // lead() would not lead (the loop, or another leader, reads then anyway).
    bool catch_up(FrameSink& sink) noexcept {
        return lead(sink, std::chrono::nanoseconds::zero(), [] { return false; }) != Lead::NotLed;
    }

    // stop(), wait for a running loop (and a leader) to end, close the
    // capture. Idempotent.
    // `wait` is called to wait for the loop: it gets a predicate and must
    // return once the predicate is true (default: a condition-variable wait).
    void close(const std::function<void(const std::function<bool()>&)>& wait = {});

    // Transmits one complete frame. Serialised between callers; a full send
    // queue (EAGAIN, ENOBUFS) is retried with a bounded back-off.
    void send(const std::uint8_t* frame, std::size_t n);

    CaptureStats stats() const;

private:
    struct Impl;
    std::string device_;
    CaptureOptions opts_;
    Impl* impl_;
};

// True when this build has libpcap.
bool have_pcap();

}  // namespace tarn::capture
