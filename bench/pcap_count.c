/* Bare libpcap counter for the capture benchmark: counts the frames from one
 * source MAC with one 802.3 length field on a device, with the same capture
 * settings as the capture handler (immediate mode, 8 MiB buffer, inbound);
 * it spins for up to 1 ms on an empty capture buffer before it sleeps
 * (PCAP_COUNT_SPIN_US, see below).
 *   pcap_count DEVICE SRC_MAC_HEX LENGTH N IDLE_MS SNAPLEN
 * Prints "ready" once capturing, then "COUNT FIRST LAST": the frames counted
 * and when the first and the last of them came, CLOCK_MONOTONIC seconds
 * (Python's time.monotonic()). */
#include <pcap/pcap.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static unsigned char mac[6];
static unsigned len_field;
static long count, want;
static double first, last;

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

static void on_packet(u_char *user, const struct pcap_pkthdr *h, const u_char *p) {
    (void)user;
    if (h->caplen < 14 || memcmp(p + 6, mac, 6) != 0 || ((p[12] << 8) | p[13]) != (int)len_field) return;
    last = now();
    if (count++ == 0) first = last;
}

int main(int argc, char **argv) {
    if (argc != 7) return 2;
    for (int i = 0; i < 6; ++i) sscanf(argv[2] + 2 * i, "%2hhx", &mac[i]);
    len_field = (unsigned)atoi(argv[3]);
    want = atol(argv[4]);
    double idle = atof(argv[5]) / 1000.0;
    const char *spin_us = getenv("PCAP_COUNT_SPIN_US");
    const double spin = (spin_us ? atof(spin_us) : 1000.0) * 1e-6;
    char err[PCAP_ERRBUF_SIZE];
    pcap_t *p = pcap_create(argv[1], err);
    if (!p) { fprintf(stderr, "%s\n", err); return 1; }
    pcap_set_snaplen(p, atoi(argv[6]));
    pcap_set_promisc(p, 1);
    pcap_set_immediate_mode(p, 1);
    pcap_set_buffer_size(p, 8 << 20);
    if (pcap_activate(p) < 0) { fprintf(stderr, "%s\n", pcap_geterr(p)); return 1; }
    pcap_setdirection(p, PCAP_D_IN);
    pcap_setnonblock(p, 1, err);
    printf("ready\n");
    fflush(stdout);
    struct pollfd fd = {pcap_get_selectable_fd(p), POLLIN, 0};
    double start = now();
    /* An empty ring is polled again for up to SPIN seconds before the counter
     * sleeps: a counter this fast would otherwise sleep after almost every
     * frame, and each wake-up is paid on the sending CPU, which would slow
     * the sender down to what the counter is then credited with. */
    double empty_since = -1;
    while (count < want) {
        int n = pcap_dispatch(p, -1, on_packet, NULL);
        if (n < 0) break;
        double t = now();
        if (n > 0) {
            empty_since = -1;
        } else if (empty_since < 0) {
            empty_since = t;
        } else if (t - empty_since > spin) {
            poll(&fd, 1, 20);
        }
        if (count == 0 ? t - start > 30 : t - last > idle) break;
    }
    printf("%ld %.9f %.9f\n", count, first, last);
    pcap_close(p);
    return 0;
}
