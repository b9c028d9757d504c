#!/bin/sh
# Writes the man page of getquorvanel-relay (roff) from the relay's own
# --help text, so that its options are written once. Called by the portable
# build (cmake/packaging.cmake), which passes the version and the one-line
# summary of the relay's .deb.
#
#   packaging/relay_manpage.sh BINARY VERSION SUMMARY OUTPUT [EMULATOR...]
#
# The help text's sections: the "usage:" lines (SYNOPSIS), the paragraphs
# after them (DESCRIPTION) and the indented "--option ARG   text" lines,
# with their continuation lines (OPTIONS). EMULATOR runs BINARY when it is
# built for another machine (a cross build: qemu-aarch64 -L /).
set -eu
binary=$1 version=$2 summary=$3 output=$4
shift 4

help=$(NO_COLOR=1 "$@" "$binary" --help)

# The awk functions replace() and roff(), shared with manpage.sh.
roff=$(cat "$(dirname "$0")/roff.awk")
printf '%s\n' "$help" | awk -v version="$version" -v summary="$summary" "$roff"'
  function trim(s) { sub(/^ +/, "", s); sub(/ +$/, "", s); return s }
  # An option line: indented, the option, two or more spaces, its text.
  function option(line,    at) {
    line = trim(line)
    at = match(line, /   */)
    if (at == 0) return 0
    options = options ".TP\n\\fB" roff(substr(line, 1, at - 1)) "\\fR\n" \
              roff(substr(line, at + RLENGTH)) "\n"
    return 1
  }
  /^usage: / { section = "usage"; usage = roff(substr($0, 8)); next }
  section == "usage" && /^  +[^ ]/ { usage = usage "\n  " roff(trim($0)); next }
  !NF { if (section == "usage" || section == "description") section = "gap"; next }
  section == "gap" && /^[^ ]/ { section = "description" }
  section == "description" && /^[^ ]/ {
    description = description (description ? " " : "") roff($0)
    next
  }
  /^  +-/ && length($0) - length(trim($0)) < 8 {
    section = "options"
    if (!option($0)) { print "relay manpage: cannot read the option line: " $0 > "/dev/stderr"; exit 1 }
    next
  }
  section == "options" && /^   +[^ ]/ { options = options roff(trim($0)) "\n"; next }
  { print "relay manpage: unexpected help line: " $0 > "/dev/stderr"; bad = 1; exit 1 }
  END {
    if (bad) exit 1
    if (!usage || !description || !options) {
      print "relay manpage: the help text has no usage, description or options" > "/dev/stderr"
      exit 1
    }
    printf ".TH GETQUORVANEL\\-RELAY 1 \"\" \"getquorvanel %s\" \"User Commands\"\n", version
    print ".SH NAME\ngetquorvanel\\-relay \\- " roff(summary)
    print ".SH SYNOPSIS\n.nf\n" usage "\n.fi"
    print ".SH DESCRIPTION\n" description
    printf ".SH OPTIONS\n%s", options
    print ".SH SEE ALSO\n\\fBgetquorvanel\\fR(1)"
  }' >"$output"
