// The libtarnex extension module: Python names, docstrings and conversions
// over the plain catalog interface. Calls go one at a time through the
// module's lock (calls.h), so the catalog needs none of its own; a scan and a
// line count let go of the GIL while they work.
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>

#include "calls.h"
#include "catalog.h"
#include "functions.h"

namespace py = pybind11;

namespace {

// A catalog function run under the module's lock, its result made into a
// Python object there too, before another call can change what it refers to.
template <const char* name, auto function>
struct Guarded;

template <const char* name, typename R, typename... A, R (*function)(A...)>
struct Guarded<name, function> {
    static R call(A... args) {
        bridge::CallScope scope(name);
        return function(args...);
    }
};

constexpr char populateDataName[] = "populate_data";
constexpr char getFileCountName[] = "get_file_count";
constexpr char getTotalBytesName[] = "get_total_bytes";
constexpr char sortFileOnByteName[] = "sort_file_on_byte";
constexpr char sortFileOnNameName[] = "sort_file_on_name";
constexpr char maxFileName[] = "max_file";
constexpr char lineCountName[] = "line_count";
constexpr char getFileNameName[] = "get_file_name";
constexpr char getFileSizeName[] = "get_file_size";
constexpr char getFilesName[] = "get_files";

// A text argument as the catalog takes it: NUL-terminated bytes, or null
// for None. The bytes are read in place from the argument object (a str's
// UTF-8 form is cached inside the str), so they live as long as the call.
struct Text {
    const char* bytes = nullptr;
    Py_ssize_t size = 0;  // bytes before the terminating NUL
};

// A path: any text, or any os.PathLike object, taken as os.fspath gives it.
struct PathText : Text {};

// The exact total, however many bits it needs.
py::int_ totalBytes() {
    unsigned long long high = 0;
    py::int_ low(getTotalBytes(&high));
    if (high == 0) return low;
    return py::int_((py::int_(high) << py::int_(64)) | low);
}

// What populate_data reports its progress to: a callable, or null for None.
// Borrowed: the call's arguments hold it for as long as the call runs.
struct Progress {
    PyObject* callable = nullptr;
};

// The catalog's -5: stopped by its interrupt check, which says stop only with
// an exception set, or when the interpreter is ending the thread anyway.
constexpr int kStopped = -5;

// The bytes of a path, copied (where they are not immutable) before the GIL
// is let go, live in objects the call's arguments hold.
int scan(PathText path, Progress progress) {
    bridge::CallScope scope(populateDataName);
    int code = bridge::withoutGil(progress.callable, [&] { return populateData(path.bytes); });
    if (PyErr_Occurred()) throw py::error_already_set();
    if (code == kStopped) throw std::runtime_error("the interpreter is shutting down");
    if (progress.callable) {
        // The catalog as it ends up, whatever the result, as the other functions give it.
        py::int_ files(getFileCount());
        py::int_ bytes = totalBytes();
        py::handle(progress.callable)(files, bytes);
    }
    return code;
}

long long countLines(PathText path) {
    bridge::CallScope scope(lineCountName);
    long long lines = bridge::withoutGil(nullptr, [&] { return lineCount(path.bytes); });
    if (PyErr_Occurred()) throw py::error_already_set();
    return lines;
}

// The name decoded under the module's lock, while the record is still the one asked for.
py::str nameAt(int index) {
    const char* name = getFileName(index);
    PyObject* str =
        PyUnicode_DecodeUTF8(name, static_cast<Py_ssize_t>(std::strlen(name)), "strict");
    if (str == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(str);
}

// Names carry their length, so no NUL needs finding.
py::typing::List<py::str> getFileList() {
    size_t count = 0;
    const fileStructure* records = getFiles(&count);
    py::typing::List<py::str> names;
    if (records == nullptr || count == 0) return names;
    for (size_t i = 0; i < count; ++i) {
        PyObject* str = PyUnicode_DecodeUTF8(records[i].name,
                                             static_cast<Py_ssize_t>(records[i].length), "strict");
        if (str == nullptr) throw py::error_already_set();
        names.append(py::reinterpret_steal<py::str>(str));
    }
    return names;
}

}  // namespace

namespace pybind11::detail {

template <>
struct type_caster<Text> {
    PYBIND11_TYPE_CASTER(Text, const_name("str | bytes | bytearray | None"));

    // bytes and bytearray always keep a NUL after their contents, so their
    // buffers can be handed on as they are.
    bool load(handle src, bool) {
        PyObject* obj = src.ptr();
        if (obj == Py_None) {
            value.bytes = nullptr;
        } else if (PyUnicode_Check(obj)) {
            value.bytes = PyUnicode_AsUTF8AndSize(obj, &value.size);
            if (value.bytes == nullptr) {
                // A str with lone surrogates has no UTF-8 form: a refused
                // argument, like any other that cannot be converted.
                if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw error_already_set();
                PyErr_Clear();
                return false;
            }
        } else if (PyBytes_Check(obj)) {
            value.bytes = PyBytes_AS_STRING(obj);
            value.size = PyBytes_GET_SIZE(obj);
        } else if (PyByteArray_Check(obj)) {
            value.bytes = PyByteArray_AS_STRING(obj);
            value.size = PyByteArray_GET_SIZE(obj);
        } else {
            return false;
        }
        return true;
    }
};

template <>
struct type_caster<PathText> {
    PYBIND11_TYPE_CASTER(PathText, const_name("str | bytes | bytearray | os.PathLike[str] | "
                                              "os.PathLike[bytes] | None"));

    // As os.fspath: an object whose type has __fspath__ is asked for its
    // path, and whatever that raises reaches the caller unchanged. A path
    // with a NUL in it is refused as the os module refuses it: cut at the
    // NUL it would name another file.
    bool load(handle src, bool convert) {
        type_caster<Text> text;
        if (PyByteArray_Check(src.ptr())) {
            // Python code runs during the call (signal handlers), and may
            // resize or rewrite a bytearray: the call keeps to a copy of
            // the path it was given.
            resolved_ = reinterpret_steal<object>(PyBytes_FromStringAndSize(
                PyByteArray_AS_STRING(src.ptr()), PyByteArray_GET_SIZE(src.ptr())));
            if (!resolved_) throw error_already_set();
            src = resolved_;
        }
        if (!text.load(src, convert)) {
            if (!hasattr(type::handle_of(src), "__fspath__")) return false;
            resolved_ = reinterpret_steal<object>(PyOS_FSPath(src.ptr()));
            if (!resolved_) throw error_already_set();
            if (!text.load(resolved_, convert)) return false;
        }
        static_cast<Text&>(value) = static_cast<Text&>(text);
        if (value.bytes && std::memchr(value.bytes, '\0', static_cast<size_t>(value.size))) {
            PyErr_SetString(PyExc_ValueError, "embedded null byte");
            throw error_already_set();
        }
        return true;
    }

   private:
    object resolved_;  // the str or bytes from __fspath__, or a bytearray's copy, kept for the call
};

template <>
struct type_caster<Progress> {
    PYBIND11_TYPE_CASTER(Progress,
                         const_name("collections.abc.Callable[[int, int], object] | None"));

    // Anything else is refused as any argument that cannot be converted is,
    // before the call begins.
    bool load(handle src, bool) {
        if (src.is_none()) {
            value.callable = nullptr;
            return true;
        }
        if (!PyCallable_Check(src.ptr())) return false;
        value.callable = src.ptr();
        return true;
    }
};

}  // namespace pybind11::detail

namespace {

// An argument as pybind11 shows it in a refusal, whatever its __repr__ does.
std::string reprOf(PyObject* obj) {
    py::object repr = py::reinterpret_steal<py::object>(PyObject_Repr(obj));
    Py_ssize_t size = 0;
    const char* text = repr ? PyUnicode_AsUTF8AndSize(repr.ptr(), &size) : nullptr;
    if (text == nullptr) {
        PyErr_Clear();
        return "<repr raised Error>";
    }
    return std::string(text, static_cast<size_t>(size));
}

// search_file is the call a program makes millions of times, so it skips
// pybind11's general dispatch for CPython's vectorcall convention; what it
// accepts and refuses, and the errors it raises, are pybind11's.
PyObject* searchFileFast(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    py::detail::make_caster<Text> name;
    try {
        Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        if (nargs == 1 && keywords == 0 && name.load(args[0], true)) {
            bool waited = false;
            if (!bridge::enterCall("search_file", &waited)) return nullptr;
            struct Leave {
                ~Leave() { bridge::leaveCall(); }
            } leave;
            // Other threads ran while it waited, and may have changed a bytearray it was given.
            if (waited && !name.load(args[0], true)) return nullptr;
            return PyLong_FromLongLong(searchFile(static_cast<Text&>(name).bytes));
        }
        // As pybind11 words a refusal: the signature, then what was given.
        std::string given;
        for (Py_ssize_t i = 0; i < nargs; ++i) given += (i ? ", " : "") + reprOf(args[i]);
        for (Py_ssize_t i = 0; i < keywords; ++i) {
            given += i ? ", " : nargs ? "; kwargs: " : "kwargs: ";
            given += bridge::printableKeyword(PyTuple_GET_ITEM(kwnames, i)).cast<std::string>() +
                     "=" + reprOf(args[nargs + i]);
        }
        PyErr_Format(PyExc_TypeError,
                     "search_file(): incompatible function arguments. The following argument "
                     "types are supported:\n    1. (name: str | bytes | bytearray | None, /) -> "
                     "int\n\nInvoked with: %s",
                     given.c_str());
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

PyMethodDef searchFileDef = {
    "search_file", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(searchFileFast)),
    METH_FASTCALL | METH_KEYWORDS,
    "search_file(name: str | bytes | bytearray | None, /) -> int\n\nSearch a file by name\n"};

py::object function(PyMethodDef& def, const py::module_& m) {
    return py::reinterpret_steal<py::object>(
        PyCFunction_NewEx(&def, nullptr, m.attr("__name__").ptr()));
}

}  // namespace

PYBIND11_MODULE(libtarnex, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Python bindings for libtarnex file metadata analyzer";
    bridge::installInterruptCheck();
    // clang-format off
    m.def("populate_data", &scan, py::arg("path"), py::pos_only(), py::kw_only(), py::arg("progress") = py::none(), "Scan directory and load metadata");
    m.def("get_file_count", &Guarded<getFileCountName, getFileCount>::call, "Return number of loaded files");
    m.def("get_total_bytes", &Guarded<getTotalBytesName, totalBytes>::call, "Return total byte size of loaded files");
    m.def("sort_file_on_byte", &Guarded<sortFileOnByteName, sortFileOnByte>::call, "Sort files by size(Ascending)");
    m.def("sort_file_on_name", &Guarded<sortFileOnNameName, sortFileOnName>::call, "Sort files by name(a-z)");
    m.add_object("search_file", function(searchFileDef, m));
    m.def("max_file", &Guarded<maxFileName, maxFile>::call, "Return largest file(based on size)");
    m.def("line_count", &countLines, py::arg("path"), py::pos_only(), "Count lines in a file");
    m.def("get_file_name", &Guarded<getFileNameName, nameAt>::call, py::arg("index"), py::pos_only(), "Returns the name of the file");
    m.def("get_file_size", &Guarded<getFileSizeName, getFileSize>::call, py::arg("index"), py::pos_only(), "Returns the size of the file");
    m.def("get_files", &Guarded<getFilesName, getFileList>::call, "Returns a list of scanned files");
    // clang-format on
    m.attr("__version__") = LIBTARNEX_VERSION;
    bridge::makePlainFunctions(m);
}
