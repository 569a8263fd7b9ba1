#!/usr/bin/env bash
# The one test command: installs what is missing, then builds and runs every test three ways:
# a normal build, AddressSanitizer + UndefinedBehaviorSanitizer, and ThreadSanitizer for the
# suites of threaded code.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps.sh" || exit 1

# Half the cores: the suites hold timing bounds that a saturated machine can miss.
jobs=$(( $(nproc) / 2 > 4 ? $(nproc) / 2 : 4 ))
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export LSAN_OPTIONS=suppressions=$root/tests/lsan.supp
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
status=0

run_suite() {  # name build-dir sanitizers [ctest args...]
  local name=$1 dir=$2 san=$3
  shift 3
  echo "=== $name: build"
  if ! "$root/scripts/build.sh" "$dir" "$san"; then
    echo "=== $name: BUILD FAILED"
    status=1
    return
  fi
  echo "=== $name: test"
  # TSan cannot map its shadow memory with the kernel's large mmap randomisation.
  local wrap=()
  if [ "$san" = thread ] && command -v setarch >/dev/null; then wrap=(setarch "$(uname -m)" -R); fi
  if ! "${wrap[@]}" ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"; then
    echo "=== $name: TESTS FAILED"
    status=1
  fi
}

# Every C++ file as the project's .clang-format lays it out.
echo "=== format"
unformatted=$(git -C "$root" ls-files -z '*.cpp' '*.hpp' '*.h' '*.cc' '*.c' \
  | (cd "$root" && xargs -0 clang-format --dry-run 2>&1 | grep ': warning: ' | cut -d: -f1 | sort -u))
if [ -n "$unformatted" ]; then
  echo "$unformatted" | sed 's/$/: not formatted (clang-format -i)/'
  echo "=== format: FAILED"
  status=1
fi

run_suite "normal" "$root/build/normal" ""
run_suite "asan+ubsan" "$root/build/asan" "address,undefined"
run_suite "tsan" "$root/build/tsan" "thread" -L threaded

if [ $status -eq 0 ]; then echo "=== all suites passed"; else echo "=== some suites failed"; fi
exit $status
