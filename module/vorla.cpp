#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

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
// What only free-threaded interpreters export. 3.13's cpython/lock.h makes
// PyMutex_Lock and PyMutex_Unlock macros, and clang expands the names in a
// pragma: without the #undef the references would stay strong.
#ifdef Py_GIL_DISABLED
#pragma weak _Py_DecRefShared
#pragma weak _Py_MergeZeroLocalRefcount
#pragma weak PyUnstable_Module_SetGIL
#pragma weak Py_IsFinalizing
#pragma push_macro("PyMutex_Lock")
#pragma push_macro("PyMutex_Unlock")
#undef PyMutex_Lock
#undef PyMutex_Unlock
#pragma weak PyMutex_Lock
#pragma weak PyMutex_Unlock
#pragma pop_macro("PyMutex_Lock")
#pragma pop_macro("PyMutex_Unlock")
#endif

// Asked by the frame loop once a frame, with the interpreter lock held: runs
// the Python handlers of the signals that arrived, as time.sleep does, so that
// Ctrl+C ends the call. True when a handler raised; a handler that returns,
// or a signal the program ignores, lets the window run on.
static bool signal_handler_raised()
{
    return PyErr_CheckSignals() != 0;
}

#ifdef Py_GIL_DISABLED
// Without the GIL, a thread attached to the interpreter holds up every other
// one at a stop-the-world pause (the garbage collector's, for one) until it
// attaches no more; so a window run is made detached, and attaches once a
// frame for the signal check alone. Only the running thread touches this,
// with window_run_lock held.
static PyThreadState *detached_window_run;

// The frame loop's question in a free-threaded build: signal_handler_raised,
// attached for the time it takes. Once the interpreter is shutting down,
// attaching would end this (daemon) thread by unwinding the frame loop, and
// GLFW would never be shut down: the run ends instead.
static bool signal_handler_raised_attached_briefly()
{
    if (Py_IsFinalizing())
        return true;
    PyEval_RestoreThread(detached_window_run);
    const bool raised = signal_handler_raised();
    detached_window_run = PyEval_SaveThread();
    return raised;
}
#endif

// GLFW has one global state per process: glfwInit in a second run is a no-op
// and its glfwTerminate destroys the first run's window under it. Python code
// runs in the middle of a window run, in the signal handlers, and the
// interpreter may hand its lock to another thread there; so one window run at
// a time is enforced here rather than by the lock. Never destroyed: a daemon
// thread may still wait for it while the process exits.
static std::timed_mutex &window_run_lock = *new std::timed_mutex;
// The thread whose window is running, to tell a call nested in that run from
// one that only has to wait for it.
static std::atomic<std::thread::id> window_run_thread;

// How long a waiting call lets go of the interpreter between its checks for
// signals: Ctrl+C ends a wait about as fast as it ends a window run.
constexpr std::chrono::milliseconds signal_check_interval{50};

// Takes window_run_lock for a call from another thread than the running
// one, waiting as long as that run lasts. The interpreter lock is let go
// meanwhile, so the running thread's signal handlers (and any other thread)
// go on. Throws what a signal handler raised during the wait.
static void wait_for_the_running_window()
{
    while (!window_run_lock.try_lock()) {
        // Not gil_scoped_release: at interpreter exit, taking the lock back
        // ends a daemon thread by unwinding it, which must not pass through a
        // destructor.
        PyThreadState *state = PyEval_SaveThread();
        const bool locked = window_run_lock.try_lock_for(signal_check_interval);
        PyEval_RestoreThread(state);
        if (locked)
            return;
        if (PyErr_CheckSignals() != 0)
            throw py::error_already_set();
    }
}

// A routine bound for Python: one window run at a time, Python's signal
// handlers run once a frame, and what a handler raised reaches the caller
// once the window is closed and GLFW shut down.
template <int (*routine)(std::uint32_t, std::uint32_t, std::string, bool (*)())>
static int one_window_run(std::uint32_t width, std::uint32_t height, std::string title)
{
    if (window_run_thread.load() == std::this_thread::get_id())
        throw std::runtime_error("a window is already running on this thread: a routine called "
                                 "during a window run (from a signal handler, for one) cannot "
                                 "open another");
    wait_for_the_running_window();
    std::lock_guard<std::timed_mutex> held(window_run_lock, std::adopt_lock);
    window_run_thread = std::this_thread::get_id();

    // A signal that arrived before the call, and whose handler raises, ends
    // it before any window opens.
    int status = 0;
    if (!signal_handler_raised()) {
#ifdef Py_GIL_DISABLED
        detached_window_run = PyEval_SaveThread();
        status = routine(width, height, std::move(title), signal_handler_raised_attached_briefly);
        // Not gil_scoped_release, for the reason wait_for_the_running_window
        // gives: at shutdown this ends a daemon thread by unwinding.
        PyEval_RestoreThread(detached_window_run);
#else
        status = routine(width, height, std::move(title), signal_handler_raised);
#endif
    }
    window_run_thread = std::thread::id();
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

// A free-threaded interpreter would turn the GIL back on for a module that
// does not say it can do without; one window run at a time is all the
// protection the routines need.
#ifdef Py_GIL_DISABLED
PYBIND11_MODULE(vorla, m, py::mod_gil_not_used())
#else
PYBIND11_MODULE(vorla, m)
#endif
{
    m.doc() = "vorla a python opengl project";

    py::module_ tests = m.def_submodule("tests", "the tests module");
#define VORLA_ROUTINE(name)                                                                        \
    tests.def(#name, &one_window_run<name>, py::arg("width"), py::arg("height"), py::arg("title"));
#include "routines.h"
#undef VORLA_ROUTINE
}
