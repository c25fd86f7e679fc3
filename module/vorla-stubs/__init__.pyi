"""vorla a python opengl project"""

from . import tests as tests
