#!/bin/sh
# Writes the man page of getquorvanel (roff) from the program's own help text
# and the README's tables of further options and of environment variables,
# so that none of them is written twice. Called by the portable build
# (cmake/packaging.cmake).
#
#   packaging/manpage.sh BINARY README.md OUTPUT [EMULATOR...]
#
# BINARY runs here: built for this machine, or for another one with EMULATOR
# to run it (a cross build: qemu-aarch64 -L /).
set -eu
binary=$1 readme=$2 output=$3
shift 3
emulator="$*"

# shellcheck disable=SC2086  # EMULATOR is a command and its arguments
run() { NO_COLOR=1 $emulator "$binary" "$@"; }
help=$(run --help)
version=$(run --version | sed -n 's/^getquorvanel v//p')
if [ -z "$version" ]; then
  echo "manpage: $binary --version printed no version" >&2
  exit 1
fi

# The awk functions replace() and roff(), shared with relay_manpage.sh.
roff=$(cat "$(dirname "$0")/roff.awk")

# The name line and the description: the README's first sentence and the
# paragraph after its first example.
readme_intro() {
  awk "$roff"'
    /^# / { next }
    !name && NF { sub(/\. .*/, ""); name = $0; next }
    /^```/ { fence++; next }
    fence == 2 && NF { description = description (description ? " " : "") $0; next }
    fence == 2 && !NF && description { exit }
    END {
      if (!name || !description) { print "manpage: README has no introduction" > "/dev/stderr"; exit 1 }
      if (part == "name") print "getquorvanel \\- " roff(tolower(substr(name, 1, 1)) substr(name, 2))
      else print roff(description)
    }' part="$1" "$readme"
}
name=$(readme_intro name)
DESCRIPTION=$(readme_intro description)
export DESCRIPTION

# A two-column README table whose header starts with "| WHAT | meaning |",
# as tagged paragraphs: the options the help text leaves out, and the
# environment variables.
readme_table() {
  awk "$roff"'
    index($0, "| " what " | meaning |") == 1 { table = 1; next }
    table && /^\|[-| ]*$/ { next }
    table && /^\| / {
      row = substr($0, 3)
      sub(/ \|$/, "", row)
      i = index(row, " | ")
      print ".TP"
      print roff(substr(row, 1, i - 1))
      print roff(substr(row, i + 3))
      rows++
      next
    }
    table { exit }
    END { if (!rows) { print "manpage: README has no table headed | " what " | meaning |" > "/dev/stderr"; exit 1 } }' \
    what="$1" "$readme"
}
MORE_OPTIONS=$(readme_table option)
export MORE_OPTIONS
variables=$(readme_table variable)

{
  printf '.SH NAME\n%s\n' "$name"

  # The help text: "  HEADING" lines open sections; in COMMANDS and
  # OPTIONS "term  text" lines become tagged paragraphs, other sections are
  # kept as they are. The installed command has no "npx " before it. The
  # README's options follow the help's own.
  printf '%s\n' "$help" | awk "$roff"'
    function close_block() { if (block) { print ".fi"; block = 0 } }
    function close_section() {
      close_block()
      if (heading == "OPTIONS") print ENVIRON["MORE_OPTIONS"]
    }
    /^  getquorvanel v/ { next }
    /^  [A-Z][A-Z ]*$/ {
      close_section()
      heading = substr($0, 3)
      # The description follows the synopsis, as in every man page.
      if (previous == "USAGE") print ".SH DESCRIPTION\n" ENVIRON["DESCRIPTION"]
      previous = heading
      print ".SH " (heading == "USAGE" ? "SYNOPSIS" : heading)
      next
    }
    /^    / {
      line = replace(substr($0, 5), "npx getquorvanel", "getquorvanel")
      if (heading == "COMMANDS" || heading == "OPTIONS") {
        split_at = match(line, /   */)
        if (split_at > 0) {
          print ".TP"
          print "\\fB" roff(substr(line, 1, split_at - 1)) "\\fR"
          print roff(substr(line, split_at + RLENGTH))
          next
        }
      }
      if (!block) { print ".nf"; block = 1 }
      print roff(line)
      next
    }
    { close_block() }
    END { close_section() }'

  printf '.SH ENVIRONMENT\n%s\n' "$variables"
} >"$output.body"

{
  printf '.TH GETQUORVANEL 1 "" "getquorvanel %s" "User Commands"\n' "$version"
  cat "$output.body"
} >"$output"
rm -f "$output.body"
