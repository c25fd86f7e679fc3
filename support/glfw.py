"""Whether the suite's Wayland cases can run with a GLFW library, and why not.

They need a GLFW with a Wayland backend and, for a 3.4, the wheels' own, in vorla.libs: an unpatched 3.4
(the source build against Debian 13's) crashes in glfwInit on a compositor without a seat, as headless weston
is, and waits without end to swap a hidden window. The source build against Debian 12's 3.3.8 has no Wayland.

    python -m support.glfw

asks this of the libglfw.so.3 the dynamic linker finds, the one a source build loads, and prints why the
Wayland cases skip with it, or nothing when they run. Standard library only, for any Python: scripts/test
asks before anything is installed whether the suite needs weston and sway.
"""

import ctypes
from pathlib import Path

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


def wayland_skip_reason(library):
    """Why the Wayland cases skip with the GLFW library at library, or None when they run."""
    found = version(library)
    if "Wayland" not in found:
        return f"vorla's GLFW has no Wayland backend: {found}"
    if found.startswith("3.4") and "/vorla.libs/" not in library:
        return f"vorla's GLFW is the system's unpatched {found.split()[0]}, not the wheels' own"
    return None


def main():
    try:
        reason = wayland_skip_reason("libglfw.so.3")
    except OSError:
        reason = NOT_INSTALLED
    print(reason or "")


if __name__ == "__main__":
    main()
