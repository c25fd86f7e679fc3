#include <pybind11/pybind11.h>

#include "demos.h"

namespace py = pybind11;

// The module is built for one interpreter version and its init function
// refuses any other with a clear ImportError. Interpreters of other minor
// versions lack some of the symbols that pybind11 refers to, and a strong
// reference would make the dynamic loader reject the file before that check
// could run. Weak references let the file load, so the check reports the
// mismatch; on the interpreter the module was built for they resolve as
// usual. Each list holds what the build refers to and 3.10 to 3.13 do not all
// export (nm -D --undefined-only on the module against each libpython).
#if PY_VERSION_HEX >= 0x030D0000
#pragma weak PyThreadState_GetUnchecked
#pragma weak PyDict_GetItemStringRef
#pragma weak PyObject_ClearManagedDict
#pragma weak PyObject_VisitManagedDict
#else
#pragma weak _PyThreadState_UncheckedGet
#endif

PYBIND11_MODULE(vorla, m)
{
    m.doc() = "vorla a python opengl project";

    py::module_ tests = m.def_submodule("tests", "the tests module");
    tests.def("glfw_black_window", &glfw_black_window, py::arg("width"), py::arg("height"),
              py::arg("title"));
    tests.def("glfw_basic_triangle", &glfw_basic_triangle, py::arg("width"), py::arg("height"),
              py::arg("title"));
    tests.def("glfw_shader", &glfw_shader, py::arg("width"), py::arg("height"), py::arg("title"));
}
