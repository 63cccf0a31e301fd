#!/bin/sh
# The shipped binary links no test code: none of the fakes, test hooks or
# fixtures under tests/ may appear among its symbols.
set -u
bin="$1"
syms=$(nm -C "$bin") || { echo "nm failed on $bin"; exit 1; }
# The symbol table must be readable at all: the app's own start-up is there.
echo "$syms" | grep -q 'qv::run(qv::AppOptions)' || { echo "qv::run not found: cannot judge $bin"; exit 1; }
found=$(echo "$syms" | grep -E 'FakeShell|fake_shell|test_hooks|new_engine_with_scripts|UpdateFlowFixture|LoopbackHttpServer|qv::test::' | head -n 5)
if [ -n "$found" ]; then
  echo "test code in the shipped binary:"
  echo "$found"
  exit 1
fi
echo "no test code in $bin"
