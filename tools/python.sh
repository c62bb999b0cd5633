# Sourced by the tools: PY, the interpreter ($PYTHON, default python3), and
# PY_SUFFIX, "" when it is the default python3's version and "-cp313" (say)
# otherwise. Each Python version builds in folders of its own (build,
# build-cp313, build-asan, build-asan-cp313): the modules' file names carry
# the ABI tag, so several versions' modules live side by side in src/.
PY=${PYTHON:-python3}
py_tag() { "$1" -c 'import sys; print("cp%d%d" % sys.version_info[:2])'; }
PY_TAG=$(py_tag "$PY") || { echo "no Python at $PY" >&2; exit 1; }
PY_SUFFIX=""
if [ "$PY_TAG" != "$(py_tag python3 2>/dev/null || true)" ]; then PY_SUFFIX="-$PY_TAG"; fi
