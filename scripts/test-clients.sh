#!/usr/bin/env bash
# Tests the parent's side against the simulated program: scripts/test-clients.sh SHARECAP_SIM
# runs the Node client's tests and the viewer's browser test (node's test runner), then installs
# the Python client offline into a folder of its own and runs its tests there (unittest).
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
sim=$(realpath "$1")
status=0

SHARECAP_SIM=$sim node --test clients/node/test/*.test.js examples/viewer/test/*.test.js || status=1

# Debian's interpreter, whose pip, setuptools and wheel setup.sh installs.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
site=$(mktemp -d)
trap 'rm -rf "$site"' EXIT
cp -r clients/python "$site/source"
if "$python" -m pip install --quiet --no-build-isolation --no-deps --no-index \
  --disable-pip-version-check --root-user-action=ignore --target "$site/lib" "$site/source"; then
  (cd "$site" && SHARECAP_SIM=$sim PYTHONPATH=$site/lib PYTHONDONTWRITEBYTECODE=1 \
    "$python" -m unittest discover -s "$root/clients/python/tests") || status=1
else
  echo "test-clients: the Python client did not install" >&2
  status=1
fi
exit $status
