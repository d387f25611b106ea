// Step values as numpy arrays, the data files' names, and the choice of the data-file format.
#include <cstdlib>
#include <string>

#include "orvane/recorder/storage.h"
#include "pyx/errors.h"

namespace orvane::recorder {

// Any input numpy.asarray accepts is allowed only if its kind is bool, signed or unsigned integer,
// float or complex; strings or objects raise TypeError.
py::array numeric_array(py::handle value) {
  py::module_ np = py::module_::import("numpy");
  py::object array = np.attr("asarray")(value);
  py::object dtype = array.attr("dtype");
  const std::string kind = py::str(dtype.attr("kind"));
  if (kind != "b" && kind != "i" && kind != "u" && kind != "f" && kind != "c")
    pyx::raise(PyExc_TypeError, "a step value must be a numeric array, got " +
                                    pyx::type_name(value) + " of " + std::string(py::str(dtype)));
  // astype, unlike ascontiguousarray, keeps values without an axis as they are.
  return array.attr("astype")(dtype.attr("newbyteorder")("="), py::arg("order") = "C",
                              py::arg("copy") = false);
}

// Only a name ending in "." plus kHdf5 has that ending replaced by "." plus backend; any other
// name is returned unchanged, as is the name when backend equals kHdf5.
std::string data_file_name(const std::string& filename, const std::string& backend) {
  const std::string rolled = std::string(".") + kHdf5;
  if (!filename.ends_with(rolled)) return filename;
  return filename.substr(0, filename.size() - rolled.size()) + "." + backend;
}

// With HDF5 built in, an unset or empty ORVANE_BACKEND or kHdf5 selects HDF5; without it, kHdf5
// raises ImportError and an unset or empty value selects Zarr. kZarr always selects Zarr, and any
// other value raises ImportError.
std::shared_ptr<const Format> choose_format([[maybe_unused]] py::module_& m,
                                            const StoresPtr& stores) {
  const char* chosen = std::getenv("ORVANE_BACKEND");
  // An unset variable and an empty one are treated alike.
  const std::string wanted = chosen != nullptr && *chosen != '\0' ? chosen : "";
#ifdef ORVANE_WITH_HDF5
  if (wanted.empty() || wanted == kHdf5) return make_hdf5_format(m);
#else
  if (wanted == kHdf5)
    pyx::raise(PyExc_ImportError, "ORVANE_BACKEND=hdf5, but this build has no HDF5 library");
  if (wanted.empty()) return make_zarr_format(stores);
#endif
  if (wanted == kZarr) return make_zarr_format(stores);
  pyx::raise(PyExc_ImportError,
             "ORVANE_BACKEND must be \"hdf5\" or \"zarr\", got \"" + wanted + "\"");
}

}  // namespace orvane::recorder
