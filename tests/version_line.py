"""The line each routine call writes on fd 1 once its window is open."""

import re

VERSION_LINE = re.compile(r"-- OPEN_GL_VERSION: \d+\.\d+\S* .*\n")
