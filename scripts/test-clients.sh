#!/usr/bin/env bash
# Tests the parent's side against the simulated program: scripts/test-clients.sh SHARECAP_SIM
# runs the Node client's tests and the viewer's browser test (node's test runner), then installs
# the Python client offline into a folder of its own and runs its tests there (unittest), and
# last types the README's install lines and runs its examples as a new user would.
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
# The README's install lines and examples as a new user types them: a fresh home folder with the
# clone in ~/sharecap, and no package index (pip's points nowhere, npm is told to stay offline).
home=$(mktemp -d)
trap 'rm -rf "$site" "$home"' EXIT
ln -s "$root" "$home/sharecap"
# The lines of the fenced block that follows the README's comment beginning "<!-- $1".
block() {
  awk -v mark="<!-- $1" 'index($0, mark) == 1 { on = 1; next }
    on && /^```/ { if (inside) exit; inside = 1; next }
    on && inside { print }' README.md
}
# A new user's PATH on Debian (the system's python3 and its venv module, not one of this shell's
# own), and last the folder of this shell's node, for a machine whose node is installed elsewhere.
user_path=/usr/local/bin:/usr/bin:/bin
command -v node >/dev/null && user_path+=:$(dirname "$(command -v node)")
# Runs a command in the folder $1 as that new user.
as_new_user() {
  local dir=$1
  shift
  (cd "$dir" && env HOME="$home" PATH="$user_path" PIP_INDEX_URL=http://127.0.0.1:9/simple PIP_NO_CACHE_DIR=1 \
    PIP_DISABLE_PIP_VERSION_CHECK=1 npm_config_offline=true npm_config_audit=false \
    npm_config_fund=false npm_config_update_notifier=false SHARECAP_PATH="$sim" "$@")
}
readme_example() {
  local what=$1 file=$2 expected=$3
  shift 3
  block "example: $what" >"$home/app/$file"
  local out
  out=$(as_new_user "$home/app" "$@" "$file" 2>&1) && grep -q "$expected" <<<"$out" ||
    { echo "test-clients: the README's $what example in $file failed:"; echo "$out"; status=1; }
}
install() {
  local log
  log=$(as_new_user "$home" bash -euo pipefail -c "$(block "install: $1")" 2>&1) ||
    { echo "test-clients: the README's $1 install lines failed:"; echo "$log"; return 1; }
}
if install python; then
  readme_example python app.py "picture of" "$home/app/venv/bin/python"
else
  status=1
fi
if command -v npm >/dev/null; then
  install node || status=1
else
  # What `npm install FOLDER` makes, for a machine with node alone.
  echo "test-clients: no npm here; the Node client is linked into the application by hand"
  mkdir -p "$home/app/node_modules" && ln -s "$root/clients/node" "$home/app/node_modules/sharecap"
fi
readme_example node app.mjs "ended with 0" node
exit $status
