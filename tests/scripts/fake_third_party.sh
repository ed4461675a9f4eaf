# Sourced by the Windows dependency script tests: a scratch folder removed at exit, `fail`, and
# dependency "tarballs" of their own, which give the checkout a cache hash no real cache has
# (ZOVIK_THIRD_PARTY), with an empty prebuilt seed folder (ZOVIK_WINDOWS_DEPS_PREBUILT).
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$work/third_party" "$work/prebuilt"
echo "not a real tarball $RANDOM" >"$work/third_party/dummy.tar.gz"
(cd "$work/third_party" && sha256sum dummy.tar.gz >SHA256SUMS)
export ZOVIK_THIRD_PARTY=$work/third_party ZOVIK_WINDOWS_DEPS_PREBUILT=$work/prebuilt
