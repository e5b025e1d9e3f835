# Sourced by the integration test scripts: a skip is exit 77 (CTest's skip
# code) with the reason on stdout, a failure exit 1 with it on stderr.
skip() {
  echo "SKIP: $*"
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
