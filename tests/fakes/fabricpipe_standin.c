/* Stand-in for the AXI DMA user-space library (libfabricpipe.so), for tests.
 *
 * A loopback: a write transfer (channel 1) keeps the bytes it moves, a read
 * transfer (channel 0) gives them back (zeros beyond what was written). New
 * buffers are filled with 0xA5, as stale memory would be. Failures on request
 * and a record of the calls, through the standin_* functions:
 *
 *   standin_fail(init_null, malloc_null, transfer_rc)  set failure modes
 *   standin_stat(name)  "inits", "mallocs", "frees", "transfers", "live",
 *                       "last_malloc_size", "last_channel", "last_len",
 *                       "last_wait", "stored"
 *   standin_reset()     forget the record and the loopback data
 *
 * Build: cc -shared -fPIC -O2 -I core/include -o libfabricpipe.so fabricpipe_standin.c
 */
#include <stdlib.h>
#include <string.h>

#include "tarn/fabricpipe_abi.h"

static c_fabricpipe_dev the_dev;
static int fail_init, fail_malloc;
static int32_t fail_transfer_rc;
static long long n_inits, n_mallocs, n_frees, n_transfers, n_live;
static long long last_malloc_size, last_channel = -1, last_len = -1, last_wait = -1;
static unsigned char* stored;
static uint64_t stored_len;

void standin_fail(int init_null, int malloc_null, int32_t transfer_rc) {
    fail_init = init_null;
    fail_malloc = malloc_null;
    fail_transfer_rc = transfer_rc;
}

void standin_reset(void) {
    n_inits = n_mallocs = n_frees = n_transfers = n_live = 0;
    last_malloc_size = 0;
    last_channel = last_len = last_wait = -1;
    free(stored);
    stored = NULL;
    stored_len = 0;
    standin_fail(0, 0, 0);
}

long long standin_stat(const char* name) {
    if (!strcmp(name, "inits")) return n_inits;
    if (!strcmp(name, "mallocs")) return n_mallocs;
    if (!strcmp(name, "frees")) return n_frees;
    if (!strcmp(name, "transfers")) return n_transfers;
    if (!strcmp(name, "live")) return n_live;
    if (!strcmp(name, "last_malloc_size")) return last_malloc_size;
    if (!strcmp(name, "last_channel")) return last_channel;
    if (!strcmp(name, "last_len")) return last_len;
    if (!strcmp(name, "last_wait")) return last_wait;
    if (!strcmp(name, "stored")) return (long long)stored_len;
    return -1;
}

/* The bytes the last write moved (standin_stat("stored") of them). */
const unsigned char* standin_stored(void) { return stored; }

c_fabricpipe_dev* fabricpipe_init(void) {
    if (fail_init) return NULL;
    ++n_inits;
    the_dev.initialized = true;
    the_dev.fd = 3;
    return &the_dev;
}

void* fabricpipe_destroy(c_fabricpipe_dev* dev) {
    if (dev) dev->initialized = false;
    return NULL;
}

c_array* fabricpipe_get_dma_tx(c_fabricpipe_dev* dev) { return dev ? &dev->dma_tx_chans : NULL; }
c_array* fabricpipe_get_dma_rx(c_fabricpipe_dev* dev) { return dev ? &dev->vdma_rx_chans : NULL; }

void** fabricpipe_malloc(c_fabricpipe_dev* dev, uint64_t size) {
    if (!dev || fail_malloc) return NULL;
    void* p = malloc(size ? size : 1);
    if (!p) return NULL;
    memset(p, 0xA5, size);
    ++n_mallocs;
    ++n_live;
    last_malloc_size = (long long)size;
    return (void**)p;
}

void** fabricpipe_free(c_fabricpipe_dev* dev, void* buf, uint64_t size) {
    (void)dev;
    (void)size;
    if (buf) {
        free(buf);
        ++n_frees;
        --n_live;
    }
    return NULL;
}

int32_t fabricpipe_oneway_transfer(c_fabricpipe_dev* dev, int32_t channel, void* buf,
                                   uint64_t len, bool wait) {
    ++n_transfers;
    last_channel = channel;
    last_len = (long long)len;
    last_wait = wait;
    if (!dev || !buf) return -22;
    if (fail_transfer_rc < 0) return fail_transfer_rc;
    if (channel == 1) {
        unsigned char* copy = malloc(len ? len : 1);
        if (!copy) return -12;
        memcpy(copy, buf, len);
        free(stored);
        stored = copy;
        stored_len = len;
    } else if (channel == 0) {
        uint64_t n = len < stored_len ? len : stored_len;
        if (n) memcpy(buf, stored, n);
        if (len > n) memset((unsigned char*)buf + n, 0, len - n);
    } else {
        return -22;
    }
    return (int32_t)(len > 0x7fffffff ? 0x7fffffff : len);
}

int32_t fabricpipe_twoway_transfer(c_fabricpipe_dev* dev, int32_t tx_channel, void* tx_buf,
                                   uint64_t tx_len, c_fabricpipe_video_frame* tx_frame,
                                   int32_t rx_channel, void* rx_buf, uint64_t rx_len,
                                   c_fabricpipe_video_frame* rx_frame, bool wait) {
    (void)dev; (void)tx_channel; (void)tx_buf; (void)tx_len; (void)tx_frame;
    (void)rx_channel; (void)rx_buf; (void)rx_len; (void)rx_frame; (void)wait;
    return -38; /* not offered by the stand-in */
}
