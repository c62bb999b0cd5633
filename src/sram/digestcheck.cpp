// digestcheck: the MD5 digest of a whole file, as 32 lower-case hex digits.
#include <tarn/py/py.hpp>

namespace pb = pybind11;
namespace tpy = tarn::py;

PYBIND11_MODULE(digestcheck, m) {
    m.doc() = "MD5 digest of a file (guards the SRAM data file of an SRAM configuration)";
    m.def(
        "digestcheck",
        [](pb::object filename) {
            // one read of the whole file; open's own errors reach the caller unchanged
            pb::object data = tpy::read_file(filename);
            return pb::module_::import("hashlib").attr("md5")(data).attr("hexdigest")();
        },
        pb::arg("filename"), "MD5 digest of the file's whole content, lower-case hexadecimal.");
}
