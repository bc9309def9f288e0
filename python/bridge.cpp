// The libtarnex extension module: Python names, docstrings and conversions
// over the plain catalog interface. Every call holds the GIL throughout; the
// catalog has no lock of its own and relies on that, and on the guard below
// for the one way Python code runs in the middle of a call: signal handlers,
// which the catalog runs through its interrupt check during a scan or a
// line count.
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "catalog.h"

namespace py = pybind11;

namespace {

// The call in progress that may run Python code before it returns, or null.
// Every function refuses to run while it is set, so that no Python code sees
// or changes the catalog between such a call's start and its end.
const char* callInProgress = nullptr;

// Raises RuntimeError when a call is in progress; false then.
bool mayEnter() {
    if (callInProgress == nullptr) return true;
    PyErr_Format(PyExc_RuntimeError,
                 "libtarnex.%s() is already running in this process; the catalog cannot be "
                 "used until it returns (this call came from a signal handler, or from "
                 "another thread while one ran)",
                 callInProgress);
    return false;
}

// The catalog's interrupt check, asked on the thread that called it, with
// the GIL held. Python runs signal handlers on the main thread only, and
// PyErr_CheckSignals does nothing elsewhere: a call on another thread is
// never stopped. A handler that raised stops the call; its exception stays
// set and reaches the caller.
int handlerRaised() {
    if (PyErr_Occurred()) return 1;
    return PyErr_CheckSignals() != 0;
}

// A function that refuses to run during a call in progress.
template <auto function>
struct Guarded;

template <typename R, typename... A, R (*function)(A...)>
struct Guarded<function> {
    static R call(A... args) {
        if (!mayEnter()) throw py::error_already_set();
        return function(args...);
    }
};

// A catalog function that runs signal handlers through the interrupt check:
// while it runs, it is the call in progress. When a handler raised, that
// exception is what the caller gets, not the result.
template <const char* name, auto function>
struct Stoppable;

template <const char* name, typename R, typename... A, R (*function)(A...)>
struct Stoppable<name, function> {
    static R call(A... args) {
        if (!mayEnter()) throw py::error_already_set();
        struct InProgress {
            InProgress() { callInProgress = name; }
            ~InProgress() { callInProgress = nullptr; }
        } scope;
        R result = function(args...);
        if (PyErr_Occurred()) throw py::error_already_set();
        return result;
    }
};

constexpr char populateDataName[] = "populate_data";
constexpr char lineCountName[] = "line_count";

// A text argument as the catalog takes it: NUL-terminated bytes, or null
// for None. The bytes are read in place from the argument object (a str's
// UTF-8 form is cached inside the str), so they live as long as the call.
struct Text {
    const char* bytes = nullptr;
    Py_ssize_t size = 0;  // bytes before the terminating NUL
};

// A path: any text, or any os.PathLike object, taken as os.fspath gives it.
struct PathText : Text {};

// Binds a catalog function of one text argument to the Python argument type
// that converts it.
template <typename Arg, auto function>
auto withText(Arg arg) {
    return function(arg.bytes);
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

// The exact total, however many bits it needs.
py::int_ totalBytes() {
    unsigned long long high = 0;
    py::int_ low(getTotalBytes(&high));
    if (high == 0) return low;
    return py::int_((py::int_(high) << py::int_(64)) | low);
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

}  // namespace pybind11::detail

namespace {

// A keyword's name as UTF-8, lone surrogates escaped (Python allows them in
// names given through **kwargs).
py::str printableKeyword(PyObject* name) {
    if (PyUnicode_AsUTF8AndSize(name, nullptr)) return py::reinterpret_borrow<py::str>(name);
    PyErr_Clear();
    py::object bytes = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(name, "utf-8", "backslashreplace"));
    if (!bytes) throw py::error_already_set();
    return py::str(bytes.attr("decode")("utf-8"));
}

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
            if (!mayEnter()) return nullptr;
            return PyLong_FromLongLong(searchFile(static_cast<Text&>(name).bytes));
        }
        // As pybind11 words a refusal: the signature, then what was given.
        std::string given;
        for (Py_ssize_t i = 0; i < nargs; ++i) given += (i ? ", " : "") + reprOf(args[i]);
        for (Py_ssize_t i = 0; i < keywords; ++i) {
            given += i ? ", " : nargs ? "; kwargs: " : "kwargs: ";
            given += printableKeyword(PyTuple_GET_ITEM(kwnames, i)).cast<std::string>() + "=" +
                     reprOf(args[nargs + i]);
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

// pybind11's dispatcher words a refusal outside any handler of its own: a
// keyword name holding a lone surrogate (which has no UTF-8 form), or
// memory running out while it writes the message, would throw through the
// interpreter and end the process. Every function it dispatches goes
// through this first, which hands such names on escaped (none of ours
// takes keywords, so the call is refused all the same, with pybind11's
// TypeError) and turns whatever escapes into a Python exception.
using Dispatcher = PyObject* (*)(PyObject*, PyObject* const*, size_t, PyObject*);
Dispatcher pybindDispatch;

bool printable(PyObject* kwnames) {
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(kwnames); i < n; ++i) {
        if (PyUnicode_AsUTF8AndSize(PyTuple_GET_ITEM(kwnames, i), nullptr)) continue;
        PyErr_Clear();
        return false;
    }
    return true;
}

PyObject* dispatchSafely(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    try {
        py::tuple escaped;
        if (kwnames && !printable(kwnames)) {
            const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
            escaped = py::tuple(n);
            for (Py_ssize_t k = 0; k < n; ++k)
                escaped[static_cast<size_t>(k)] = printableKeyword(PyTuple_GET_ITEM(kwnames, k));
            kwnames = escaped.ptr();
        }
        return pybindDispatch(self, args, nargsf, kwnames);
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

void guardKeywords(py::handle function) {
    auto* fn = reinterpret_cast<PyCFunctionObject*>(function.ptr());
    auto meth = reinterpret_cast<Dispatcher>(reinterpret_cast<void (*)()>(fn->m_ml->ml_meth));
    if (meth == &dispatchSafely) return;
    pybindDispatch = meth;  // the same for every function pybind11 makes
    fn->m_ml->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dispatchSafely));
}

py::object function(PyMethodDef& def, const py::module_& m) {
    return py::reinterpret_steal<py::object>(
        PyCFunction_NewEx(&def, nullptr, m.attr("__name__").ptr()));
}

}  // namespace

PYBIND11_MODULE(libtarnex, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Python bindings for libtarnex file metadata analyzer";
    setInterruptCheck(&handlerRaised);
    // clang-format off
    m.def("populate_data", &withText<PathText, Stoppable<populateDataName, populateData>::call>, py::arg("path"), py::pos_only(), "Scan directory and load metadata");
    m.def("get_file_count", &Guarded<getFileCount>::call, "Return number of loaded files");
    m.def("get_total_bytes", &Guarded<totalBytes>::call, "Return total byte size of loaded files");
    m.def("sort_file_on_byte", &Guarded<sortFileOnByte>::call, "Sort files by size(Ascending)");
    m.def("sort_file_on_name", &Guarded<sortFileOnName>::call, "Sort files by name(a-z)");
    m.add_object("search_file", function(searchFileDef, m));
    m.def("max_file", &Guarded<maxFile>::call, "Return largest file(based on size)");
    m.def("line_count", &withText<PathText, Stoppable<lineCountName, lineCount>::call>, py::arg("path"), py::pos_only(), "Count lines in a file");
    m.def("get_file_name", &Guarded<getFileName>::call, py::arg("index"), py::pos_only(), "Returns the name of the file");
    m.def("get_file_size", &Guarded<getFileSize>::call, py::arg("index"), py::pos_only(), "Returns the size of the file");
    m.def("get_files", &Guarded<getFileList>::call, "Returns a list of scanned files");
    // clang-format on
    // Every function pybind11 made; search_file dispatches itself.
    for (auto item : py::reinterpret_borrow<py::dict>(PyModule_GetDict(m.ptr())))
        if (PyCFunction_Check(item.second.ptr()) &&
            reinterpret_cast<PyCFunctionObject*>(item.second.ptr())->m_ml != &searchFileDef)
            guardKeywords(item.second);
}
