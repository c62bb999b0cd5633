/* Interface of the AXI DMA user-space library (libfabricpipe.so), as this
 * package calls it. Plain C, natural alignment. The module binds the functions
 * by name at run time; the library itself is not linked. */
#ifndef TARN_FABRICPIPE_ABI_H
#define TARN_FABRICPIPE_ABI_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct c_array {
    int32_t len;
    void* data;
} c_array;

typedef struct c_dma_channel {
    int32_t dir;
    int32_t type;
    int32_t channel_id;
    void* callback;
    void* user_data;
} c_dma_channel;

typedef struct c_fabricpipe_video_frame {
    int32_t height;
    int32_t width;
    int32_t depth;
} c_fabricpipe_video_frame;

typedef struct c_fabricpipe_dev {
    bool initialized;
    int32_t fd;
    c_array dma_tx_chans;
    c_array vdma_rx_chans;
    int32_t num_channels;
    c_dma_channel channels;
} c_fabricpipe_dev;

typedef c_fabricpipe_dev* (*fabricpipe_init_fn)(void);
typedef void* (*fabricpipe_destroy_fn)(c_fabricpipe_dev*);
typedef c_array* (*fabricpipe_get_dma_tx_fn)(c_fabricpipe_dev*);
typedef c_array* (*fabricpipe_get_dma_rx_fn)(c_fabricpipe_dev*);
/* returns the address of the new buffer (NULL on failure) */
typedef void** (*fabricpipe_malloc_fn)(c_fabricpipe_dev*, uint64_t size);
typedef void** (*fabricpipe_free_fn)(c_fabricpipe_dev*, void* buf, uint64_t size);
/* channel 0: device to memory, 1: memory to device; negative on failure */
typedef int32_t (*fabricpipe_oneway_transfer_fn)(c_fabricpipe_dev*, int32_t channel, void* buf,
                                                 uint64_t len, bool wait);
typedef int32_t (*fabricpipe_twoway_transfer_fn)(c_fabricpipe_dev*, int32_t, void*, uint64_t,
                                                 c_fabricpipe_video_frame*, int32_t, void*,
                                                 uint64_t, c_fabricpipe_video_frame*, bool);

#ifdef __cplusplus
}
#endif

#endif
