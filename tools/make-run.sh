#!/bin/sh
# make run: prepares ./run (torvane.dat on the virtual modem, the modem's
# phone book with the demo BBS and a UUCP system, the dialing directory
# torvane.pho with scripts that log in to both) and starts the program
# there. Files that already exist in ./run are left as they are, so that
# changes made to them survive the next `make run`.
#
# Usage: sh tools/make-run.sh [BUILD-DIRECTORY]   (default: build)
# TORVANE_RUN_DIR names another run directory; TORVANE_RUN_PREPARE_ONLY=1
# prepares it without starting the program (the tests do both).
set -e
build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
case $build in
  /*) bin_dir=$build ;;
  *) bin_dir=$top/$build ;;
esac
program=$bin_dir/torvane
demo=$bin_dir/tools/demo_host/demo_host
if [ ! -x "$program" ]; then
  echo "make-run: $program is missing; build it first (make build)" >&2
  exit 1
fi
run=${TORVANE_RUN_DIR:-$top/run}
mkdir -p "$run"
run=$(cd "$run" && pwd)

# The modem configuration: the built-in virtual modem, blanks removed and
# upper-cased by the program as it reads the file.
if [ ! -e "$run/torvane.dat" ]; then
  printf '%s\r\n' \
    '!' \
    '!  Modem initialization file: the virtual modem built into the program' \
    '!' \
    'MODEM:    Virtual' \
    'BAUD:     38400' \
    'INIT1:    AT Z' \
    'INIT2:    AT &C1&D2' \
    'INIT3: ' \
    'RESET:    AT Z' \
    'DEVICE:   VMODEM' \
    'PARITY:   N' \
    'DATABITS: 8' \
    'STOPBITS: 1' \
    'OPENMODE: N' \
    'CTSFLOW:  Y' > "$run/torvane.dat"
  printf '\032' >> "$run/torvane.dat"
fi

# The virtual modem's phone book. The demo host is named relative to this
# directory, so that the book keeps working when the clone moves.
if [ ! -e "$run/vmodem.book" ]; then
  case $run:$bin_dir in
    "$top/run:$top"/*) demo_ref=../${bin_dir#"$top"/}/tools/demo_host/demo_host ;;
    *) demo_ref=$demo ;;
  esac
  cat > "$run/vmodem.book" <<BOOK
# Phone book of the virtual modem (see README.md, "The virtual modem").
# <number> <target>; the number is compared by its digits only.

555-0100   exec $demo_ref            # the demo BBS (guest / demo)
555-0199   exec $demo_ref --uucp     # a UUCP system (login uucp, password demo)
555-0110   busy
555-0120   no-answer
555-0130   no-dialtone
555-0140   connect-after 5 exec $demo_ref

# A BBS on the Internet, through telnet:
# 555-0150 tcp bbs.example.org:23

# Pause before CONNECT (milliseconds), and a trace of the line:
delay 2500
# trace vmodem.trace
BOOK
fi

# The dialing directory (Alt-D): entry 1 the demo BBS, entry 2 the UUCP
# system, then the modem's other outcomes. Entries 1, 2 and 6 have scripts
# (torvane.N) that log in by themselves.
if [ ! -e "$run/torvane.pho" ]; then
  book_maker=$bin_dir/tools/make_phone_book/make_phone_book
  if [ -x "$book_maker" ]; then
    "$book_maker" "$run/torvane.pho" \
      '1|Torvane demo BBS (guest/demo)|555-0100|N|8|1|38400' \
      '2|UUCP demo system (uucp/demo)|555-0199|N|8|1|38400' \
      '3|Busy line|555-0110|N|8|1|38400' \
      '4|Nobody answers|555-0120|N|8|1|38400' \
      '5|No dial tone|555-0130|N|8|1|38400' \
      '6|Demo BBS after five rings|555-0140|N|8|1|38400'
  else
    echo "make-run: note: $book_maker is missing; the program creates a plain torvane.pho" >&2
  fi
fi
for script in torvane.1 torvane.2 torvane.6; do
  if [ ! -e "$run/$script" ]; then
    cp "$top/tools/run_template/$script" "$run/$script"
  fi
done

# Script 0, read at start-up: the name this system gives when it calls a
# UUCP system (the demo one accepts any name), the one system whose
# greeting starts a mail exchange on a call dialled with ATDT, and the work
# directory of entry 2's script, which torvane-mail reads here too, so that
# mail it queues goes out on the demo's calls.
if [ ! -e "$run/torvane.0" ]; then
  printf '%s\r\n' \
    '; torvane.0: read when the program starts' \
    'set caller_hostname torvane' \
    'set called_hostname demo' \
    'set workdir uucp' > "$run/torvane.0"
fi
# The spool directory, there before the first call, so that mail can be
# queued at once.
mkdir -p "$run/uucp"

if [ ! -x "$demo" ]; then
  echo "make-run: note: $demo is missing; the demo numbers will not answer" >&2
fi
if [ "${TORVANE_RUN_PREPARE_ONLY:-}" = 1 ]; then
  exit 0
fi
# The external transfer programs (Alt-U, Alt-L and the automatic Zmodem
# download) are found on PATH.
PATH=$bin_dir/tools/ulfile:$bin_dir/tools/dlfile:$PATH
export PATH
cd "$run"
# After a UUCP call the program always ends with exit code 1 and prints a
# summary of the call; the summary's file tells that end from a failure, so
# that make does not report the call as an error.
summary=$run/.call-summary
rm -f "$summary"
set +e
TORVANE_CALL_SUMMARY=$summary "$program"
code=$?
if [ "$code" = 1 ] && [ -e "$summary" ]; then
  exit 0
fi
exit "$code"
