#!/bin/sh
# Runs a test program under a German locale, whose decimal separator is a
# comma, made with localedef into the given folder on first use.
#   with_comma_locale.sh <locale folder> <program> [arguments...]
# Exits 77 (counted as skipped) where no such locale can be made.
set -u
dir="$1"
shift
name=de_DE.UTF-8
if [ ! -f "$dir/$name/LC_NUMERIC" ]; then
  mkdir -p "$dir"
  work="$dir/.making.$$"
  # localedef warns (and exits 1) about details of the source it still
  # compiles: the made files decide.
  why=$(localedef -c -i de_DE -f UTF-8 "$work" 2>&1)
  if [ -f "$work/LC_NUMERIC" ]; then
    mv -T "$work" "$dir/$name" 2>/dev/null || rm -rf "$work"
  else
    rm -rf "$work"
    echo "No decimal-comma locale can be made here (localedef: ${why:-no output}): the comma-locale run is skipped."
    exit 77
  fi
fi
# Everything German but the system's messages, which the tests compare in
# English (a German desktop shows them in German, which is fine).
unset LC_ALL
export LOCPATH="$dir" LANG="$name" LC_MESSAGES=C.UTF-8 QMR_EXPECT_COMMA_LOCALE=1
exec "$@"
