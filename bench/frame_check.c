/* Board-end frame checker for bench/awg_upload_bench.py: run in the bench's network
 * namespace on the board's interface, it takes every frame that comes in and
 * counts those equal, byte for byte, to one of the frames an upload should
 * send (header, address word and content), told apart by length and address
 * word. A frame from the host that matches none is counted as bad; frames of
 * other senders are passed over.
 *   frame_check IFACE FRAMES_FILE WANT IDLE_MS
 * FRAMES_FILE: the expected frames of one upload, each as a 2-byte big-endian
 * length and the frame. Prints "ready" once capturing, then, when WANT good
 * frames came or no frame of the host came for IDLE_MS (or 10 x IDLE_MS before
 * the first): "GOOD BAD DROPPED FIRST LAST", FIRST and LAST being the
 * kernel's receive time stamps (CLOCK_REALTIME seconds, as Python's
 * time.time()) of the first and the last good frame, DROPPED the frames the
 * socket itself lost (a shortfall of the checker, not of the sender).
 *
 * The frames come through a TPACKET_V3 ring: the kernel fills blocks of frames
 * and wakes the checker once a block is full (or 4 ms old), not once a frame.
 * On veth the board end's receive work runs on the sender's core, so a
 * checker woken for every frame would slow the sender it measures. */
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

struct expected {
    uint32_t key; /* length << 16 | address word */
    uint32_t len;
    const unsigned char *frame;
};

static struct expected *table;
static size_t count;

static uint32_t key_of(const unsigned char *f, size_t n) {
    return (uint32_t)(n << 16) | (uint32_t)(f[14] | (f[15] << 8));
}

static int by_key(const void *a, const void *b) {
    uint32_t x = ((const struct expected *)a)->key, y = ((const struct expected *)b)->key;
    return x < y ? -1 : x > y;
}

static const struct expected *find(uint32_t key) {
    size_t lo = 0, hi = count;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (table[mid].key < key) lo = mid + 1;
        else hi = mid;
    }
    return lo < count && table[lo].key == key ? &table[lo] : NULL;
}

static int load(const char *path) {
    FILE *f = fopen(path, "rb");
    if (!f) return -1;
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    unsigned char *data = malloc((size_t)size);
    if (!data || fread(data, 1, (size_t)size, f) != (size_t)size) return -1;
    fclose(f);
    size_t cap = 0;
    for (long at = 0; at + 2 <= size;) {
        size_t n = (size_t)(data[at] << 8 | data[at + 1]);
        if (n < 16 || at + 2 + (long)n > size) return -1;
        if (count == cap) {
            cap = cap ? 2 * cap : 256;
            table = realloc(table, cap * sizeof *table);
            if (!table) return -1;
        }
        table[count].frame = data + at + 2;
        table[count].len = (uint32_t)n;
        table[count].key = key_of(data + at + 2, n);
        ++count;
        at += 2 + (long)n;
    }
    qsort(table, count, sizeof *table, by_key);
    return count ? 0 : -1;
}

enum { BLOCK = 1 << 20, BLOCKS = 128, FRAME = 2048 };

struct tally {
    const unsigned char *host;
    long good, bad, want;
    double first, last;
};

static void take(struct tally *t, const struct tpacket3_hdr *h) {
    const unsigned char *frame = (const unsigned char *)h + h->tp_mac;
    const struct sockaddr_ll *from = (const struct sockaddr_ll *)((const unsigned char *)h + TPACKET_ALIGN(sizeof *h));
    size_t n = h->tp_snaplen;
    if (from->sll_pkttype == PACKET_OUTGOING || n < 16 || h->tp_len != h->tp_snaplen ||
        memcmp(frame + 6, t->host, 6) != 0)
        return;
    const struct expected *e = find(key_of(frame, n));
    if (e && memcmp(e->frame, frame, n) == 0) {
        t->last = h->tp_sec + h->tp_nsec * 1e-9;
        if (t->good++ == 0) t->first = t->last;
    } else {
        ++t->bad;
    }
}

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s IFACE FRAMES_FILE WANT IDLE_MS\n", argv[0]);
        return 2;
    }
    if (load(argv[2]) != 0) {
        fprintf(stderr, "cannot read the expected frames from %s\n", argv[2]);
        return 1;
    }
    struct tally t = {table[0].frame + 6, 0, 0, atol(argv[3]), 0, 0}; /* every expected frame is from the host */
    int idle_ms = atoi(argv[4]);
    int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    if (fd < 0) return perror("socket"), 1;
    int version = TPACKET_V3;
    if (setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0) return perror("version"), 1;
    struct tpacket_req3 req = {0};
    req.tp_block_size = BLOCK;
    req.tp_block_nr = BLOCKS;
    req.tp_frame_size = FRAME;
    req.tp_frame_nr = BLOCK / FRAME * BLOCKS;
    req.tp_retire_blk_tov = 4;
    if (setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) != 0) return perror("ring"), 1;
    unsigned char *ring = mmap(NULL, (size_t)BLOCK * BLOCKS, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_LOCKED, fd, 0);
    if (ring == MAP_FAILED) ring = mmap(NULL, (size_t)BLOCK * BLOCKS, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (ring == MAP_FAILED) return perror("mmap"), 1;
    struct sockaddr_ll sll = {0};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = (int)if_nametoindex(argv[1]);
    if (!sll.sll_ifindex || bind(fd, (struct sockaddr *)&sll, sizeof sll) != 0) return perror("bind"), 1;
    struct tpacket_stats_v3 st;
    socklen_t sl = sizeof st;
    getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &sl); /* counted from here on */
    printf("ready\n");
    fflush(stdout);
    struct pollfd p = {fd, POLLIN | POLLERR, 0};
    unsigned block = 0;
    while (t.good < t.want) {
        struct tpacket_block_desc *d = (struct tpacket_block_desc *)(ring + (size_t)block * BLOCK);
        if (!(d->hdr.bh1.block_status & TP_STATUS_USER)) {
            long before = t.good + t.bad;
            int r = poll(&p, 1, before ? idle_ms : 10 * idle_ms);
            if (r == 0) {
                if (d->hdr.bh1.block_status & TP_STATUS_USER) continue;
                break; /* nothing for the whole idle time */
            }
            continue;
        }
        const struct tpacket3_hdr *h =
            (const struct tpacket3_hdr *)((unsigned char *)d + d->hdr.bh1.offset_to_first_pkt);
        for (unsigned i = 0; i < d->hdr.bh1.num_pkts; ++i) {
            take(&t, h);
            h = (const struct tpacket3_hdr *)((const unsigned char *)h + h->tp_next_offset);
        }
        __sync_synchronize();
        d->hdr.bh1.block_status = TP_STATUS_KERNEL;
        block = (block + 1) % BLOCKS;
    }
    sl = sizeof st;
    getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &sl);
    printf("%ld %ld %u %.6f %.6f\n", t.good, t.bad, st.tp_drops, t.first, t.last);
    fflush(stdout);
    close(fd);
    return 0;
}
