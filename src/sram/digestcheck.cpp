// digestcheck: the MD5 digest of a whole file, as 32 lower-case hex digits:
// the digest SRAM configurations guard their data file with, computed by the
// core as their readers compute it (tarn/sram_config.hpp).
#include <tarn/py/py.hpp>
#include <tarn/sram_config.hpp>

namespace pb = pybind11;
namespace tpy = tarn::py;

PYBIND11_MODULE(digestcheck, m) {
    m.doc() = "MD5 digest of a file (guards the SRAM data file of an SRAM configuration)";
    m.def(
        "digestcheck",
        [](pb::object filename) {
            // one read of the whole file; open's own errors reach the caller unchanged
            pb::bytes data(tpy::read_file(filename));
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data.ptr()));
            const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()));
            std::string digest;
            {
                tarn::py::gil_released nogil;
                digest = tarn::sram::config::md5_hex(bytes, size);
            }
            return pb::str(digest);
        },
        pb::arg("filename"), "MD5 digest of the file's whole content, lower-case hexadecimal.");
}
