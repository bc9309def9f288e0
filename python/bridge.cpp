// The libtarnex extension module: Python names, docstrings and conversions
// over the plain catalog interface. Every call holds the GIL throughout; the
// catalog has no lock of its own and relies on that.
#include <pybind11/pybind11.h>

#include <cstddef>

#include "catalog.h"

namespace py = pybind11;

namespace {

// Names are decoded over their full length, so a name holding a NUL byte
// comes through whole rather than cut short.
py::list getFileList() {
    size_t count = 0;
    const fileStructure* records = getFiles(&count);
    py::list names;
    if (records == nullptr || count == 0) return names;
    for (size_t i = 0; i < count; ++i) {
        PyObject* str = PyUnicode_DecodeUTF8(records[i].name,
                                             static_cast<Py_ssize_t>(records[i].length), "strict");
        if (str == nullptr) throw py::error_already_set();
        names.append(py::reinterpret_steal<py::str>(str));
    }
    return names;
}

// The exact total, however many bits it needs.
py::int_ totalBytes() {
    unsigned long long high = 0;
    py::int_ low(getTotalBytes(&high));
    if (high == 0) return low;
    return py::int_((py::int_(high) << py::int_(64)) | low);
}

}  // namespace

PYBIND11_MODULE(libtarnex, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Python bindings for libtarnex file metadata analyzer";
    // clang-format off
    m.def("populate_data", &populateData, "Scan directory and load metadata");
    m.def("get_file_count", &getFileCount, "Return number of loaded files");
    m.def("get_total_bytes", &totalBytes, "Return total byte size of loaded files");
    m.def("sort_file_on_byte", &sortFileOnByte, "Sort files by size(Ascending)");
    m.def("sort_file_on_name", &sortFileOnName, "Sort files by name(a-z)");
    m.def("search_file", &searchFile, "Search a file by name");
    m.def("max_file", &maxFile, "Return largest file(based on size)");
    m.def("line_count", &lineCount, "Count lines in a file");
    m.def("get_file_name", &getFileName, "Returns the name of the file");
    m.def("get_file_size", &getFileSize, "Returns the size of the file");
    m.def("get_files", &getFileList, "Returns a list of scanned files");
    // clang-format on
}
