#include "functions.h"

#include <array>
#include <cstddef>
#include <deque>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "stub_docs.h"

namespace py = pybind11;

namespace bridge {

py::str printableKeyword(PyObject* name) {
    if (PyUnicode_AsUTF8AndSize(name, nullptr)) return py::reinterpret_borrow<py::str>(name);
    PyErr_Clear();
    py::object bytes = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(name, "utf-8", "backslashreplace"));
    if (!bytes) throw py::error_already_set();
    return py::str(bytes.attr("decode")("utf-8"));
}

namespace {

// pybind11's dispatcher words a refusal outside any handler of its own: a
// keyword name holding a lone surrogate (which has no UTF-8 form), or
// memory running out while it writes the message, would throw through the
// interpreter and end the process. Every function it dispatches goes
// through this first, which hands such names on escaped (none of ours
// takes such a keyword, so the call is refused all the same, with
// pybind11's TypeError) and turns whatever escapes into a Python exception.
using Dispatcher = PyObject* (*)(PyObject*, PyObject* const*, size_t, PyObject*);
Dispatcher pybindDispatch;  // the same for every function pybind11 makes

bool printable(PyObject* kwnames) {
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(kwnames); i < n; ++i) {
        if (PyUnicode_AsUTF8AndSize(PyTuple_GET_ITEM(kwnames, i), nullptr)) continue;
        PyErr_Clear();
        return false;
    }
    return true;
}

PyObject* dispatchSafely(PyObject* record, PyObject* const* args, size_t nargsf,
                         PyObject* kwnames) {
    try {
        py::tuple escaped;
        if (kwnames && !printable(kwnames)) {
            const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
            escaped = py::tuple(n);
            for (Py_ssize_t k = 0; k < n; ++k)
                escaped[static_cast<size_t>(k)] = printableKeyword(PyTuple_GET_ITEM(kwnames, k));
            kwnames = escaped.ptr();
        }
        return pybindDispatch(record, args, nargsf, kwnames);
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// A function bound to the module is called with the module as its first
// argument: each pybind11 function gets an entry of its own that hands its
// record on instead, as pybind11's own binding would.
constexpr size_t kMaxFunctions = 16;
std::array<PyObject*, kMaxFunctions> records;  // strong references, for the process's life

template <size_t I>
PyObject* callRecord(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return dispatchSafely(records[I], args, nargsf, kwnames);
}

template <size_t... I>
constexpr std::array<Dispatcher, sizeof...(I)> entries(std::index_sequence<I...>) {
    return {&callRecord<I>...};
}
constexpr auto kEntries = entries(std::make_index_sequence<kMaxFunctions>());

std::string trimmed(const std::string& s) {
    const size_t first = s.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// The signature line "name(a: T, /, *, b: U = None) -> R" that a docstring
// begins with as the text signature CPython reads from a method table's
// docstring, "name($module, a, /, *, b=None)\n--\n\n" (which has no room
// for annotations); empty when the docstring does not begin so.
std::string textSignature(const std::string& name, const std::string& doc) {
    if (doc.compare(0, name.size() + 1, name + "(") != 0) return "";
    std::vector<std::string> params;
    int depth = 0;
    size_t start = name.size() + 1, i = start;
    for (; i < doc.size(); ++i) {
        const char ch = doc[i];
        if (ch == '(' || ch == '[' || ch == '{') {
            ++depth;
        } else if (ch == ')' || ch == ']' || ch == '}') {
            if (depth == 0) break;
            --depth;
        } else if (ch == ',' && depth == 0) {
            params.push_back(trimmed(doc.substr(start, i - start)));
            start = i + 1;
        }
    }
    if (i == doc.size()) return "";
    if (std::string last = trimmed(doc.substr(start, i - start)); !last.empty())
        params.push_back(last);
    std::string text = name + "($module";
    for (const std::string& p : params) {
        text += ", " + p.substr(0, p.find_first_of(": ="));
        if (size_t eq = p.rfind(" = "); eq != std::string::npos) text += "=" + p.substr(eq + 3);
    }
    return text + ")\n--\n\n";
}

// help() shows, after a function's own docstring, what the type stubs say
// it returns and raises: the stubs are where that is written.
std::string withStubNote(const std::string& name, const std::string& doc) {
    for (const StubNote& note : kStubNotes)
        if (name == note.name && note.text[0] != '\0') return doc + "\n" + note.text + "\n";
    return doc;
}

}  // namespace

void makePlainFunctions(py::module_& m) {
    static std::deque<std::string> docs;  // the method tables' texts, for the process's life
    size_t count = 0;
    py::dict space = py::reinterpret_borrow<py::dict>(PyModule_GetDict(m.ptr()));
    for (auto item : py::dict(space)) {  // a copy: the namespace changes on the way
        PyObject* fn = item.second.ptr();
        if (!PyCFunction_Check(fn)) continue;
        const PyMethodDef* made = reinterpret_cast<PyCFunctionObject*>(fn)->m_ml;
        PyObject* self = PyCFunction_GET_SELF(fn);
        if (self == m.ptr()) continue;  // plain already
        if (count == kMaxFunctions) py::pybind11_fail("makePlainFunctions: too many functions");
        auto* def = new PyMethodDef(*made);  // lives with the function, for the process's life
        const std::string doc = withStubNote(made->ml_name, made->ml_doc ? made->ml_doc : "");
        docs.push_back(textSignature(made->ml_name, doc) + doc);
        def->ml_doc = docs.back().c_str();
        if (self != nullptr) {  // pybind11's: bound to its record
            pybindDispatch =
                reinterpret_cast<Dispatcher>(reinterpret_cast<void (*)()>(made->ml_meth));
            records[count] = py::reinterpret_borrow<py::object>(self).release().ptr();
            def->ml_meth =
                reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kEntries[count]));
            ++count;
        }
        py::object plain = py::reinterpret_steal<py::object>(
            PyCFunction_NewEx(def, m.ptr(), m.attr("__name__").ptr()));
        if (!plain) throw py::error_already_set();
        space[item.first] = plain;
    }
}

}  // namespace bridge
