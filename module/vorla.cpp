#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>

#include <pthread.h>
#include <unistd.h>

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
#pragma push_macro("PyMutex_Lock")
#pragma push_macro("PyMutex_Unlock")
#undef PyMutex_Lock
#undef PyMutex_Unlock
#pragma weak PyMutex_Lock
#pragma weak PyMutex_Unlock
#pragma pop_macro("PyMutex_Lock")
#pragma pop_macro("PyMutex_Unlock")
#endif

// pybind11's integer conversion treats every error an argument's own methods
// raise as a mismatch and clears it: Ctrl+C while an __index__ or __int__ runs
// would come out as "incompatible function arguments". The sizes convert as
// pybind11 converts them (an int as it is, any other number through int() when
// conversions are allowed, never a float), and only the errors of a conversion
// that fails (TypeError, ValueError, OverflowError) make a mismatch; any other
// reaches the caller.
namespace pybind11::detail
{
template <> class type_caster<std::uint32_t>
{
  public:
    PYBIND11_TYPE_CASTER(std::uint32_t, const_name("int"));

    bool load(handle source, bool convert)
    {
        if (!source || PyFloat_Check(source.ptr()))
            return false;
        object number;
        if (PyLong_Check(source.ptr()))
            number = reinterpret_borrow<object>(source);
        else if (convert && PyNumber_Check(source.ptr()))
            number = reinterpret_steal<object>(PyNumber_Long(source.ptr()));
        else
            return false;
        if (!number)
            return conversion_failed();
        const unsigned long converted = PyLong_AsUnsignedLong(number.ptr());
        if (converted == static_cast<unsigned long>(-1) && PyErr_Occurred())
            return conversion_failed();
        if (converted > std::numeric_limits<std::uint32_t>::max())
            return false;
        value = static_cast<std::uint32_t>(converted);
        return true;
    }

    static handle cast(std::uint32_t source, return_value_policy, handle)
    {
        return PyLong_FromUnsignedLong(source);
    }

  private:
    static bool conversion_failed()
    {
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)
            && !PyErr_ExceptionMatches(PyExc_OverflowError))
            throw error_already_set();
        PyErr_Clear();
        return false;
    }
};
} // namespace pybind11::detail

// Asked by the frame loop once a frame, with the interpreter lock held: runs
// the Python handlers of the signals that arrived, as time.sleep does, so that
// Ctrl+C ends the call. True when a handler raised; a handler that returns,
// or a signal the program ignores, lets the window run on.
static bool signal_handler_raised()
{
    return PyErr_CheckSignals() != 0;
}

// CPython 3.13 and older end a thread that attaches to the interpreter once it
// is finalizing with pthread_exit, whose forced unwinding runs through the
// frames of the call: the wheels' statically linked LLVM unwinder and
// personality routine cannot take part in libgcc's unwinding and jump to
// nowhere, and in any build pybind11's catch-all handler would stop the
// unwinding and go on running without the interpreter. So a thread inside a
// call attaches only through this gate, which the program's exit closes before
// finalizing begins (Python's atexit callbacks run before): from then on such a
// thread stays parked until the process has gone, as 3.14 parks them itself.
// The gate is two atomics rather than a lock, as the free-threaded frame loop
// passes it once a frame: a thread counts itself in, then looks whether exit
// has begun; exit says so, then waits until no thread is in. The thread that
// exits passes on: it is the one that finalizes, which is never ended so, and
// the atexit callbacks that run after this one (those registered before the
// module was imported) may call a routine on it.
static std::atomic<bool> exit_began;
static std::atomic<std::thread::id> exiting_thread;
static std::atomic<int> threads_in_the_gate;
static thread_local bool in_the_gate;

[[noreturn]] static void park_until_the_process_ends()
{
    for (;;)
        pause();
}

static void enter_the_gate()
{
    threads_in_the_gate.fetch_add(1);
    if (exit_began.load() && exiting_thread.load() != std::this_thread::get_id()) {
        threads_in_the_gate.fetch_sub(1);
        park_until_the_process_ends();
    }
    in_the_gate = true;
}

static void leave_the_gate()
{
    in_the_gate = false;
    threads_in_the_gate.fetch_sub(1);
}

static void close_the_attach_gate()
{
    exiting_thread = std::this_thread::get_id();
    exit_began = true;
    // A thread in the gate may be waiting for the interpreter lock.
    py::gil_scoped_release released;
    while (threads_in_the_gate.load() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
}

static void attach_or_park(PyThreadState *state)
{
    enter_the_gate();
    PyEval_RestoreThread(state);
    leave_the_gate();
}

#ifdef Py_GIL_DISABLED
// Without the GIL, a thread attached to the interpreter holds up every other
// one at a stop-the-world pause (the garbage collector's, for one) until it
// attaches no more; so a window run is made detached, and attaches once a
// frame for the signal check alone. Only the running thread touches this.
static PyThreadState *detached_window_run;

// The frame loop's question in a free-threaded build: signal_handler_raised,
// attached for the time it takes. The thread stays in the gate until it has
// detached again, so that exit waits for a check in which the collector's
// finalizers may run Python code.
static bool signal_handler_raised_attached_briefly()
{
    enter_the_gate();
    PyEval_RestoreThread(detached_window_run);
    const bool raised = signal_handler_raised();
    detached_window_run = PyEval_SaveThread();
    leave_the_gate();
    return raised;
}
#endif

// GLFW has one global state per process: glfwInit in a second run is a no-op
// and its glfwTerminate destroys the first run's window under it. Python code
// runs in the middle of a window run, in the signal handlers, and the
// interpreter may hand its lock to another thread there; so one window run at
// a time is enforced here rather than by the lock. The thread whose window
// runs claims it here, and no mutex is kept: a child of fork can tell from it
// alone whether a window was running, and nothing in it is left locked.
static std::atomic<std::thread::id> window_run_thread;
// Whether this thread is inside a call already, running its window or waiting
// for its turn, so that a call from a signal handler there is refused.
static thread_local bool call_on_this_thread;
// Set in a child of fork when a window run (on any thread) was going on in the
// parent: that window and GLFW's display connection are the parent's, or the
// run belongs to a thread the child does not have. A run that the forking
// thread had claimed but not yet opened a window for (a handler at its first
// signal check forked) is the child's own, and goes on there as usual.
static std::atomic<bool> forked_during_window_run;

constexpr const char *forked_message =
    "a window was running when this process forked: the window and the display connection "
    "are the parent's, so this process cannot run one";

static void note_a_fork_during_a_window_run()
{
    const std::thread::id holder = window_run_thread.load();
    forked_during_window_run =
        holder != std::thread::id()
        && (holder != std::this_thread::get_id() || window_run_has_glfw_up());
    // The threads counted in by the parent are gone, but for this one.
    threads_in_the_gate = in_the_gate ? 1 : 0;
}

// How long a waiting call lets go of the interpreter between its checks for
// signals (Ctrl+C ends a wait about as fast as it ends a window run), and how
// often it looks whether the window has closed meanwhile.
constexpr std::chrono::milliseconds signal_check_interval{50};
constexpr std::chrono::milliseconds claim_interval{5};

static bool try_to_claim_the_window_run()
{
    std::thread::id none;
    return window_run_thread.compare_exchange_strong(none, std::this_thread::get_id());
}

// Claims the window run for this thread, waiting as long as another thread's
// run lasts. The interpreter lock is let go meanwhile, so the running thread's
// signal handlers (and any other thread) go on. False when a signal handler
// raised during the wait.
static bool wait_for_the_window_run()
{
    while (!try_to_claim_the_window_run()) {
        PyThreadState *state = PyEval_SaveThread();
        bool claimed = false;
        for (auto waited = std::chrono::milliseconds{0}; !claimed && waited < signal_check_interval;
             waited += claim_interval) {
            std::this_thread::sleep_for(claim_interval);
            claimed = try_to_claim_the_window_run();
        }
        attach_or_park(state);
        if (claimed)
            return true;
        if (PyErr_CheckSignals() != 0)
            return false;
        // A handler forked: in the child, the run waited for is held by a
        // thread that is not there to end it.
        if (forked_during_window_run) {
            PyErr_SetString(PyExc_RuntimeError, forked_message);
            return false;
        }
    }
    return true;
}

// The run itself, with the window claimed: a signal that arrived before the
// call, and whose handler raises, ends it before any window opens.
template <int (*routine)(std::uint32_t, std::uint32_t, std::string, bool (*)())>
static int run_claimed_window(std::uint32_t width, std::uint32_t height, std::string title)
{
    if (signal_handler_raised())
        return 0;
#ifdef Py_GIL_DISABLED
    detached_window_run = PyEval_SaveThread();
    const int status =
        routine(width, height, std::move(title), signal_handler_raised_attached_briefly);
    attach_or_park(detached_window_run);
    return status;
#else
    return routine(width, height, std::move(title), signal_handler_raised);
#endif
}

// A routine bound for Python: one window run at a time, Python's signal
// handlers run once a frame, and what a handler raised reaches the caller
// once the window is closed and GLFW shut down.
template <int (*routine)(std::uint32_t, std::uint32_t, std::string, bool (*)())>
static int one_window_run(std::uint32_t width, std::uint32_t height, std::string title)
{
    if (forked_during_window_run)
        throw std::runtime_error(forked_message);
    if (call_on_this_thread)
        throw std::runtime_error("a call of a routine is already in progress on this thread: a "
                                 "routine called inside it (from a signal handler, for one) cannot "
                                 "open another window");

    call_on_this_thread = true;
    int status = 0;
    if (wait_for_the_window_run()) {
        status = run_claimed_window<routine>(width, height, std::move(title));
        window_run_thread = std::thread::id();
    }
    call_on_this_thread = false;
    if (PyErr_Occurred())
        throw py::error_already_set();
    if (status == window_run_inherited)
        throw std::runtime_error(forked_message);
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
    py::module_::import("atexit").attr("register")(py::cpp_function(close_the_attach_gate));
    if (pthread_atfork(nullptr, nullptr, note_a_fork_during_a_window_run) != 0)
        throw std::runtime_error("pthread_atfork failed");

    py::module_ tests = m.def_submodule("tests", "the tests module");
#define VORLA_ROUTINE(name, centre, mode)                                                          \
    tests.def(#name, &one_window_run<name>, py::arg("width"), py::arg("height"), py::arg("title"));
#include "routines.h"
#undef VORLA_ROUTINE
}
