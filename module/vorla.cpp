#include <pybind11/pybind11.h>

#include <cstring>

#include "demos.h"

namespace py = pybind11;

// The module is built for one interpreter version and its init function
// refuses any other with a clear ImportError. Interpreters of other minor
// versions lack some of the symbols that pybind11 refers to, and a strong
// reference would make the dynamic loader reject the file before that check
// could run. Weak references let the file load, so the check reports the
// mismatch; on the interpreter the module was built for they resolve as
// usual. Each list holds what the build refers to and not every supported
// version exports (nm -D --undefined-only on the module against each
// libpython, or each interpreter that has libpython linked in).
#if PY_VERSION_HEX >= 0x030D0000
#pragma weak PyThreadState_GetUnchecked
#pragma weak PyDict_GetItemStringRef
#pragma weak PyObject_ClearManagedDict
#pragma weak PyObject_VisitManagedDict
#else
#pragma weak _PyThreadState_UncheckedGet
#endif

// Asked by the frame loop once a frame, with the interpreter lock held: runs
// the Python handlers of the signals that arrived, as time.sleep does, so that
// Ctrl+C ends the call. True when a handler raised; a handler that returns,
// or a signal the program ignores, lets the window run on.
static bool signal_handler_raised()
{
    return PyErr_CheckSignals() != 0;
}

// A routine whose run a signal handler ended raises what the handler raised,
// once the window is closed and GLFW shut down.
template <int (*routine)(std::uint32_t, std::uint32_t, std::string, bool (*)())>
static int checking_signals(std::uint32_t width, std::uint32_t height, std::string title)
{
    const int status = routine(width, height, std::move(title), signal_handler_raised);
    if (PyErr_Occurred())
        throw py::error_already_set();
    return status;
}

// A build with the GIL and a free-threaded build of the same minor version
// pass that check alike, yet lay out every object differently: run by the
// other kind of interpreter, pybind11's set-up crashes. So PyInit_vorla names
// the build first and refuses the other kind, in the same words, before it
// hands over to the init function that PYBIND11_MODULE writes, renamed below.
// The interpreter's version string says "free-threading build" on
// free-threaded interpreters, and nothing read here depends on the layout.
#ifdef Py_GIL_DISABLED
#define VORLA_BUILD "free-threading build"
constexpr bool built_free_threaded = true;
#else
#define VORLA_BUILD "with the GIL"
constexpr bool built_free_threaded = false;
#endif

extern "C" PyObject *vorla_init_after_build_check();

extern "C" PYBIND11_EXPORT PyObject *PyInit_vorla()
{
    const char *runtime_ver = Py_GetVersion();
    bool runtime_free_threaded = std::strstr(runtime_ver, "free-threading build") != nullptr;
    if (runtime_free_threaded != built_free_threaded) {
        PyErr_Format(PyExc_ImportError,
                     "Python version mismatch: module was compiled for Python %s, "
                     "but the interpreter version is incompatible: %s.",
                     PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(
                         PY_MINOR_VERSION) " " VORLA_BUILD,
                     runtime_ver);
        return nullptr;
    }
    return vorla_init_after_build_check();
}

// PYBIND11_MODULE's own PyInit_vorla, under the name called above.
#define PyInit_vorla vorla_init_after_build_check

PYBIND11_MODULE(vorla, m)
{
    m.doc() = "vorla a python opengl project";

    py::module_ tests = m.def_submodule("tests", "the tests module");
    tests.def("glfw_black_window", &checking_signals<glfw_black_window>, py::arg("width"),
              py::arg("height"), py::arg("title"));
    tests.def("glfw_basic_triangle", &checking_signals<glfw_basic_triangle>, py::arg("width"),
              py::arg("height"), py::arg("title"));
    tests.def("glfw_shader", &checking_signals<glfw_shader>, py::arg("width"), py::arg("height"),
              py::arg("title"));
}
