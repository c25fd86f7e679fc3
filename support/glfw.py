"""Whether the suite's Wayland cases can run with a GLFW library, and why not.

They need a GLFW with a Wayland backend and, for a 3.4, the wheels' own, in vorla.libs: an unpatched 3.4
(the source build against Debian 13's) crashes in glfwInit on a compositor without a seat, as headless weston
is, and waits without end to swap a hidden window. The source build against Debian 12's 3.3.8 has no Wayland.
Where vorla's own GLFW cannot serve them, the GLFW that scripts/wheel builds for this machine with the wheels'
patches (build/wheel/prefix-MACHINE) stands in, loaded in its place through LD_LIBRARY_PATH: so that the
source build's viewport, framebuffer scale and window runs are tried on Wayland too.

    python -m support.glfw

asks this of the libglfw.so.3 the dynamic linker finds, the one a source build loads, and prints why the
Wayland cases skip with it, or nothing when they run. Standard library only, for any Python: scripts/test
asks before anything is installed whether the suite needs weston and sway.
"""

import ctypes
import platform
from pathlib import Path

PROJECT = Path(__file__).resolve().parents[1]

# Debian's libglfw3-dev brings libglfw3, not libglfw3-wayland.
NOT_INSTALLED = (
    "no GLFW is installed yet, and the one the source build installs, Debian's libglfw3, "
    "has no Wayland backend up to 3.3 and lacks the wheels' fixes from 3.4 on"
)


def version(library):
    """The version string of the GLFW library at library (a path, or a name the dynamic linker finds)."""
    get_version = ctypes.CDLL(str(library)).glfwGetVersionString
    get_version.restype = ctypes.c_char_p
    return get_version().decode()


def vendored_glfw(directory):
    """The GLFW library file a repaired wheel installed beside vorla in directory, or None."""
    found = sorted(Path(directory, "vorla.libs").glob("libglfw-*.so*"))
    return found[0] if found else None


def wheel_build_glfw(project=PROJECT):
    """The GLFW library scripts/wheel built for this machine with the wheels' patches, or None."""
    library = Path(project, "build", "wheel", f"prefix-{platform.machine()}", "lib", "libglfw.so.3")
    return library if library.exists() else None


def wayland_skip_reason(library):
    """Why the Wayland cases skip with the GLFW library at library, or None when they run."""
    found = version(library)
    if "Wayland" not in found:
        return f"vorla's GLFW has no Wayland backend: {found}"
    if found.startswith("3.4") and "/vorla.libs/" not in str(library) and wheel_build_glfw() != Path(library):
        return f"vorla's GLFW is the system's unpatched {found.split()[0]}, not the wheels' own"
    return None


def wayland_glfw(library):
    """(the GLFW library the Wayland cases run with, None) given vorla's own at library: that one,
    or else the wheel build's; or (None, why they skip)."""
    reason = wayland_skip_reason(library)
    if reason is None:
        return library, None
    stand_in = wheel_build_glfw()
    if stand_in is None:
        return None, f"{reason}, and scripts/wheel has built no GLFW with the wheels' patches here to stand in"
    return stand_in, None


def main():
    try:
        _, reason = wayland_glfw("libglfw.so.3")
    except OSError:
        reason = None if wheel_build_glfw() else NOT_INSTALLED
    print(reason or "")


if __name__ == "__main__":
    main()
