"""setuptools as the build backend of `pip install .`, taken from the system's packages when
pip's isolated build environment hides them, so that the build never downloads anything."""

import site
import sys

try:
    import setuptools  # noqa: F401
except ImportError:
    sys.path.extend(p for p in site.getsitepackages([sys.base_prefix]) if p not in sys.path)

from setuptools import build_meta as _meta
from setuptools.build_meta import *  # noqa: F401,F403


def get_requires_for_build_wheel(config_settings=None):
    # setuptools asks for "wheel"; the system's copy serves, when there is one.
    try:
        import wheel  # noqa: F401
        return []
    except ImportError:
        return _meta.get_requires_for_build_wheel(config_settings)
