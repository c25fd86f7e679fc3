#include <pybind11/pybind11.h>

#include "demos.h"

namespace py = pybind11;

// The module is built for one interpreter version and its init function
// refuses any other with a clear ImportError. Newer interpreters no longer
// export some private symbols that pybind11 refers to, and a strong reference
// would make the dynamic loader reject the file before that check could run.
// Weak references let the file load, so the check reports the mismatch; on the
// interpreter the module was built for they resolve as usual.
#pragma weak _PyThreadState_UncheckedGet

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
