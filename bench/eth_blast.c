/* Fast 802.3 frame sender for the capture benchmarks: sends COUNT frames of
 * LENGTH payload bytes (length field LENGTH, payload: a 4-byte sequence number
 * then zeros) from SRC_MAC to DST_MAC on DEVICE, RATE frames per second (0: as
 * fast as the link takes them), in batches of up to 64 per sendmmsg call on a
 * send-only packet socket. Paced sending keeps to the schedule: at time t it
 * has sent floor(t * RATE) frames, in the batches that catching up takes. A
 * full send queue (ENOBUFS, EAGAIN) is retried, so every frame leaves.
 * THREADS senders (default 1), each with its own socket, share the count and
 * the rate: a veth pair delivers each frame on the sending CPU, so several
 * senders reach rates one cannot.
 *   eth_blast DEVICE DST_MAC_HEX SRC_MAC_HEX LENGTH COUNT RATE [THREADS]
 * Prints "FIRST LAST SENT": CLOCK_MONOTONIC seconds (Python's time.monotonic())
 * when the first and the last frame left, and the count sent. Run it where
 * DEVICE is (ip netns exec NS eth_blast ...). */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define BATCH 64

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

static int unhex(const char *s, unsigned char *out) {
    for (int i = 0; i < 6; ++i)
        if (sscanf(s + 2 * i, "%2hhx", &out[i]) != 1) return -1;
    return 0;
}

struct sender {
    int ifindex;
    unsigned char dst[6], src[6];
    long length, count;
    double rate, t0;
    unsigned long seq_base;
    double first, last;
    long sent;
    int error;
};

static void *send_all(void *arg) {
    struct sender *x = arg;
    int fd = socket(AF_PACKET, SOCK_RAW, 0); /* protocol 0: sends only */
    if (fd < 0) return perror("socket"), x->error = 1, NULL;
    struct sockaddr_ll sll;
    memset(&sll, 0, sizeof sll);
    sll.sll_family = AF_PACKET;
    sll.sll_ifindex = x->ifindex;
    if (bind(fd, (struct sockaddr *)&sll, sizeof sll) != 0) return perror("bind"), x->error = 1, NULL;
    int sndbuf = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);

    const size_t frame_len = 14 + (size_t)x->length;
    unsigned char *frames = calloc(BATCH, frame_len);
    struct mmsghdr msgs[BATCH];
    struct iovec iov[BATCH];
    for (int i = 0; i < BATCH; ++i) {
        unsigned char *f = frames + (size_t)i * frame_len;
        memcpy(f, x->dst, 6);
        memcpy(f + 6, x->src, 6);
        f[12] = (unsigned char)(x->length >> 8);
        f[13] = (unsigned char)x->length;
        iov[i].iov_base = f;
        iov[i].iov_len = frame_len;
        memset(&msgs[i], 0, sizeof msgs[i]);
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    while (x->sent < x->count) {
        long due = x->count;
        if (x->rate > 0) {
            due = (long)((now() - x->t0) * x->rate) + 1;
            if (due > x->count) due = x->count;
            if (due <= x->sent) continue; /* busy wait: the schedule is finer than a sleep */
        }
        int n = (int)(due - x->sent < BATCH ? due - x->sent : BATCH);
        for (int i = 0; i < n; ++i) {
            unsigned char *f = frames + (size_t)i * frame_len;
            unsigned long seq = x->seq_base + (unsigned long)(x->sent + i);
            f[14] = (unsigned char)(seq >> 24);
            f[15] = (unsigned char)(seq >> 16);
            f[16] = (unsigned char)(seq >> 8);
            f[17] = (unsigned char)seq;
        }
        if (x->sent == 0) x->first = now();
        int r = sendmmsg(fd, msgs, (unsigned)n, 0);
        if (r < 0) {
            if (errno == EINTR || errno == ENOBUFS || errno == EAGAIN) {
                sched_yield();
                continue;
            }
            perror("sendmmsg");
            x->error = 1;
            break;
        }
        x->sent += r;
    }
    x->last = now();
    free(frames);
    close(fd);
    return NULL;
}

int main(int argc, char **argv) {
    if (argc != 7 && argc != 8) {
        fprintf(stderr, "usage: eth_blast DEVICE DST_MAC SRC_MAC LENGTH COUNT RATE [THREADS]\n");
        return 2;
    }
    struct sender base;
    memset(&base, 0, sizeof base);
    if (unhex(argv[2], base.dst) || unhex(argv[3], base.src)) return fprintf(stderr, "MACs are 12 hex digits\n"), 2;
    base.length = atol(argv[4]);
    long count = atol(argv[5]);
    double rate = atof(argv[6]);
    int threads = argc == 8 ? atoi(argv[7]) : 1;
    if (base.length < 4 || base.length > 9000 || count < 1 || threads < 1 || threads > 16)
        return fprintf(stderr, "bad LENGTH, COUNT or THREADS\n"), 2;
    base.ifindex = (int)if_nametoindex(argv[1]);
    if (!base.ifindex) return perror("if_nametoindex"), 1;
    struct sender x[16];
    pthread_t tid[16];
    base.t0 = now();
    for (int i = 0; i < threads; ++i) {
        x[i] = base;
        x[i].count = count / threads + (i < count % threads ? 1 : 0);
        x[i].rate = rate / threads;
        x[i].seq_base = (unsigned long)i << 24;
        pthread_create(&tid[i], NULL, send_all, &x[i]);
    }
    double first = 0, last = 0;
    long sent = 0;
    int error = 0;
    for (int i = 0; i < threads; ++i) {
        pthread_join(tid[i], NULL);
        if (x[i].sent && (first == 0 || x[i].first < first)) first = x[i].first;
        if (x[i].last > last) last = x[i].last;
        sent += x[i].sent;
        error |= x[i].error;
    }
    printf("%.9f %.9f %ld\n", first, last, sent);
    return error;
}
