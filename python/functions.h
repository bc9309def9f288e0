// The module's functions as Python sees them.
#pragma once

#include <pybind11/pybind11.h>

namespace bridge {

// A keyword's name as UTF-8, lone surrogates escaped (Python allows them in
// names given through **kwargs).
pybind11::str printableKeyword(PyObject* name);

// Makes every function in the module's namespace a plain function of the
// module, as one written in C is: bound to the module, not to pybind11's
// record of it, so that help() shows it as a function, with a text signature
// taken from the signature line its docstring begins with, so that
// inspect.signature() gives its parameters. Its docstring is followed by
// what the type stubs say of it. Functions pybind11 made also get a guard
// on their dispatch.
void makePlainFunctions(pybind11::module_& m);

}  // namespace bridge
