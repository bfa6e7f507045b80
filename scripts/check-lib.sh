# Sourced by the package checks: each check says "ok" or "FAILED" with what
# it proves, and the counts decide the exit status. Needs $work, a folder of
# the caller's.
passed=0
failed=0
pass() {
  passed=$((passed + 1))
  echo "ok      $1"
}
fail() {
  failed=$((failed + 1))
  echo "FAILED  $1"
}
# check "what it proves" command...: runs the command in this shell (it may
# wait for the programs started here) and shows its output only when it fails.
check() {
  local what=$1
  shift
  if "$@" >"$work/out" 2>&1; then
    pass "$what"
  else
    fail "$what"
    sed 's/^/        /' "$work/out"
  fi
}
