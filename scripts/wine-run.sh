#!/usr/bin/env bash
# Runs one program of the Windows build under Wine: the launcher that ctest and GoogleTest's test discovery
# use for the cross build (cmake/mingw-w64-x86_64.cmake names it). Standard streams and the exit status
# pass through unchanged. When Wine ends with a failure, one line on standard error says so with the exit
# status, or the signal that ended Wine, so that a run which ended before the program printed anything is
# never a silent failure; Wine's own messages are whatever WINEDEBUG lets through (scripts/wine-env.sh).
# Usage: scripts/wine-run.sh PROGRAM.exe [ARGUMENTS...]
if [[ -z "${WINE:-}" ]]; then
    if [[ -x /usr/lib/wine/wine64 ]]; then
        WINE=/usr/lib/wine/wine64
    else
        WINE="$(command -v wine64 || command -v wine || true)"
    fi
fi
if [[ -z "$WINE" ]]; then
    echo "wine-run: no Wine launcher found: run scripts/install-deps.sh --windows" >&2
    exit 127
fi
"$WINE" "$@"
status=$?
if ((status != 0)); then
    detail=""
    if ((status > 128 && status <= 128 + 64)); then
        detail=" (Wine itself ended by signal SIG$(kill -l $((status - 128))), or the program's own exit code)"
    fi
    echo "wine-run: $WINE ${1:-} ended with exit status $status$detail" >&2
fi
exit "$status"
