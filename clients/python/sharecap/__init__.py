"""Run the sharecap screen-capture helper as a child process: list what can be captured, and
stream JPEG pictures and PCM sound from a display or a window.

    listing = sharecap.list()
    with sharecap.Capture(kind="display", id=listing["displays"][0]["id"], audio=True) as capture:
        for frame in capture:
            ...  # sharecap.Picture (.jpeg) or sharecap.Audio (.pcm)

The program is the ``path`` argument, else SHARECAP_PATH, else ``sharecap`` (on Windows
``sharecap.exe``) in an absolute folder of PATH (``find_program()`` says which).
"""

from ._async import AsyncCapture, list_async
from ._capture import Capture
from ._capture import list_sources as list  # noqa: A001 (the package's own name for it)
from ._protocol import Audio, Frame, Picture, SharecapError, error_code, find_program

# `list` is left out on purpose, so that `from sharecap import *` does not hide the built-in.
__all__ = [
    "AsyncCapture",
    "Audio",
    "Capture",
    "Frame",
    "Picture",
    "SharecapError",
    "error_code",
    "find_program",
    "list_async",
]
__version__ = "0.1.0"
