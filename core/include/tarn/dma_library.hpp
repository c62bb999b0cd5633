// The AXI DMA user-space library, loaded by path and bound by name.
#pragma once

#include <string>

#include "tarn/fabricpipe_abi.h"

namespace tarn::dma {

struct Library {
    fabricpipe_init_fn init = nullptr;
    fabricpipe_destroy_fn destroy = nullptr;
    fabricpipe_get_dma_tx_fn get_dma_tx = nullptr;
    fabricpipe_get_dma_rx_fn get_dma_rx = nullptr;
    fabricpipe_malloc_fn malloc = nullptr;
    fabricpipe_free_fn free = nullptr;
    fabricpipe_oneway_transfer_fn oneway_transfer = nullptr;
    fabricpipe_twoway_transfer_fn twoway_transfer = nullptr;

    // Loads `path` (dlopen rules: a path with "/" is taken as it is, so
    // "./x.so" is relative to the working directory) and binds all eight
    // functions. On failure returns false with the loader's message in `error`.
    bool load(const std::string& path, std::string& error);
};

}  // namespace tarn::dma
