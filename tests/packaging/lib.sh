# Helpers shared by the packaging tests (sourced).
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# "SEED HEADER HEIGHT DIGEST" of the first known-answer vector at the given height.
vector_at() {
  sed -n 's/.*"seed":"\([0-9a-f]*\)","header":"\([0-9a-f]*\)","height":"'"$2"'","digest":"\([0-9a-f]*\)".*/\1 \2 '"$2"' \3/p' \
    "$1/tests/data/tidewarp.json" | head -n 1
}

# check_digest "SEED HEADER HEIGHT DIGEST" COMMAND...: runs COMMAND SEED HEADER HEIGHT and
# checks that it prints DIGEST.
check_digest() {
  local vector=$1
  shift
  local seed header height digest got
  read -r seed header height digest <<<"$vector"
  [[ -n "$digest" ]] || fail "no known-answer vector"
  got=$("$@" "$seed" "$header" "$height") || fail "$* exited with status $?"
  [[ "$got" == "$digest" ]] || fail "$*: digest at height $height is $got, expected $digest"
}
