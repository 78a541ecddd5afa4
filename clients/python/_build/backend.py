"""The package's build backend (PEP 517 and 660), on the standard library alone: pip installs the
package offline into any environment, a fresh virtual environment included, with nothing to
fetch and no setuptools or wheel there. It reads the [project] table of pyproject.toml (the
string and list-of-strings values this project's own file uses) and packs the sharecap folder."""

from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile
from typing import Dict, List, Optional, Tuple, Union

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_PACKAGE = "sharecap"
# Archives carry one fixed date, so that a build is the same bytes each time.
_DATE = (1980, 1, 1, 0, 0, 0)


def _project() -> Dict[str, Union[str, List[str]]]:
    """The [project] table's `key = "text"` and `key = ["text", ...]` entries."""
    with open(os.path.join(_ROOT, "pyproject.toml"), encoding="utf-8") as file:
        text = file.read()
    table = re.search(r"^\[project\]\n(.*?)(?=^\[|\Z)", text, re.S | re.M)
    assert table, "pyproject.toml has no [project] table"
    values: Dict[str, Union[str, List[str]]] = {}
    for key, value in re.findall(r'^([\w-]+) = (".*?"|\[.*?\])$', table.group(1), re.S | re.M):
        strings = re.findall(r'"((?:[^"\\]|\\.)*)"', value)
        values[key] = strings[0] if value.startswith('"') else strings
    return values


def _metadata() -> Tuple[str, str, str]:
    """The distribution's name and version, and its METADATA file."""
    project = _project()
    name, version = str(project["name"]), str(project["version"])
    lines = ["Metadata-Version: 2.1", f"Name: {name}", f"Version: {version}"]
    lines.append(f"Summary: {project.get('description', '')}")
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    lines += [f"Classifier: {c}" for c in project.get("classifiers", [])]
    readme = project.get("readme")
    body = ""
    if isinstance(readme, str):
        lines.append("Description-Content-Type: text/markdown")
        with open(os.path.join(_ROOT, readme), encoding="utf-8") as file:
            body = "\n" + file.read()
    return name, version, "\n".join(lines) + "\n" + body


def _package_files() -> List[str]:
    """The package's files, relative to the project: its modules and its py.typed marker."""
    folder = os.path.join(_ROOT, _PACKAGE)
    names = sorted(n for n in os.listdir(folder) if n.endswith(".py") or n == "py.typed")
    return [f"{_PACKAGE}/{n}" for n in names]


def _dist_info(name: str, version: str, metadata: str) -> Dict[str, bytes]:
    info = f"{name}-{version}.dist-info"
    wheel = "Wheel-Version: 1.0\nGenerator: sharecap-build\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    return {
        f"{info}/METADATA": metadata.encode(),
        f"{info}/WHEEL": wheel.encode(),
        f"{info}/top_level.txt": f"{_PACKAGE}\n".encode(),
    }


def _write_wheel(directory: str, files: Dict[str, bytes]) -> str:
    name, version, metadata = _metadata()
    files = {**files, **_dist_info(name, version, metadata)}
    record_name = f"{name}-{version}.dist-info/RECORD"
    record = []
    for path, data in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append(f"{path},sha256={digest},{len(data)}")
    record.append(f"{record_name},,")
    files[record_name] = ("\n".join(record) + "\n").encode()
    filename = f"{name}-{version}-py3-none-any.whl"
    with zipfile.ZipFile(os.path.join(directory, filename), "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in files.items():
            entry = zipfile.ZipInfo(path, _DATE)
            entry.external_attr = 0o644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(entry, data)
    return filename


def _read(path: str) -> bytes:
    with open(os.path.join(_ROOT, path), "rb") as file:
        return file.read()


def get_requires_for_build_wheel(config_settings: Optional[dict] = None) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings: Optional[dict] = None) -> List[str]:
    return []


def get_requires_for_build_editable(config_settings: Optional[dict] = None) -> List[str]:
    return []


def prepare_metadata_for_build_wheel(
    metadata_directory: str, config_settings: Optional[dict] = None
) -> str:
    name, version, metadata = _metadata()
    for path, data in _dist_info(name, version, metadata).items():
        os.makedirs(os.path.join(metadata_directory, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(metadata_directory, path), "wb") as file:
            file.write(data)
    return f"{name}-{version}.dist-info"


prepare_metadata_for_build_editable = prepare_metadata_for_build_wheel


def build_wheel(
    wheel_directory: str,
    config_settings: Optional[dict] = None,
    metadata_directory: Optional[str] = None,
) -> str:
    return _write_wheel(wheel_directory, {path: _read(path) for path in _package_files()})


def build_editable(
    wheel_directory: str,
    config_settings: Optional[dict] = None,
    metadata_directory: Optional[str] = None,
) -> str:
    """A wheel whose .pth file puts this folder on the path: edits take effect at once."""
    return _write_wheel(wheel_directory, {f"_{_PACKAGE}_editable.pth": f"{_ROOT}\n".encode()})


def build_sdist(sdist_directory: str, config_settings: Optional[dict] = None) -> str:
    name, version, metadata = _metadata()
    base = f"{name}-{version}"
    paths = ["pyproject.toml", "README.md", "_build/backend.py", *_package_files()]
    filename = f"{base}.tar.gz"
    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz", format=tarfile.PAX_FORMAT) as tar:
        for path, data in [*((p, _read(p)) for p in paths), ("PKG-INFO", metadata.encode())]:
            entry = tarfile.TarInfo(f"{base}/{path}")
            entry.size, entry.mode, entry.mtime = len(data), 0o644, 315532800
            tar.addfile(entry, io.BytesIO(data))
    return filename
