/*
 * Opens a shared library and binds its eight fabricpipe entry points into function pointers of a
 * Library; load fills the object only when every symbol resolves, so a failed load leaves it
 * unchanged and reports why in error.
 */
#include "tarn/dma_library.hpp"

#include <dlfcn.h>

namespace tarn::dma {

namespace {
template <class F>
bool bind(void* handle, const char* name, F& out, std::string& error) {
    // Clears any stale error first, so a later dlerror reports only this lookup.
    dlerror();
    void* sym = dlsym(handle, name);
    if (!sym) {
        const char* msg = dlerror();
        error = msg ? msg : std::string("undefined symbol: ") + name;
        return false;
    }
    out = reinterpret_cast<F>(sym);
    return true;
}
}  // namespace

bool Library::load(const std::string& path, std::string& error) {
    // RTLD_NOW makes unresolved dependencies fail here rather than on first call.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* msg = dlerror();
        error = msg ? msg : path + ": cannot open shared object file";
        return false;
    }
    Library lib;
    if (!bind(h, "fabricpipe_init", lib.init, error) ||
        !bind(h, "fabricpipe_destroy", lib.destroy, error) ||
        !bind(h, "fabricpipe_get_dma_tx", lib.get_dma_tx, error) ||
        !bind(h, "fabricpipe_get_dma_rx", lib.get_dma_rx, error) ||
        !bind(h, "fabricpipe_malloc", lib.malloc, error) ||
        !bind(h, "fabricpipe_free", lib.free, error) ||
        !bind(h, "fabricpipe_oneway_transfer", lib.oneway_transfer, error) ||
        !bind(h, "fabricpipe_twoway_transfer", lib.twoway_transfer, error)) {
        // A partial bind releases the handle, and *this keeps its earlier pointers.
        dlclose(h);
        return false;
    }
    *this = lib;  // the library stays loaded for the life of the process
    return true;
}

}  // namespace tarn::dma
