# Sourced, not run: prepares Wine for running the Windows build's programs and tests.
#   source scripts/wine-env.sh
# Exports WINEPREFIX (a prefix of our own, created on first use), WINEDEBUG, WINEDLLOVERRIDES and WINE (the
# 64-bit launcher), then keeps one wineserver up until the sourcing shell exits.
# Set WINEPREFIX beforehand to use another prefix.

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
    echo "wine-env.sh: source this file (source scripts/wine-env.sh), do not run it" >&2
    exit 2
fi

export WINEPREFIX="${WINEPREFIX:-${HOME:-/root}/.wine-relay-duel}"
# Without this, Wine's fixme: lines land on every program's standard error. Its err: lines stay: they are
# how Wine says why it could not load or run a program, which a failing test must show.
export WINEDEBUG=fixme-all
# The Mono and Gecko installers can stall wineboot; nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml="
# Debian's wine64 package keeps its launcher in the Wine library folder, not on PATH.
if [[ -x /usr/lib/wine/wine64 ]]; then
    export WINE=/usr/lib/wine/wine64
else
    WINE="$(command -v wine64 || command -v wine || true)"
    export WINE
fi
if [[ -z "$WINE" ]]; then
    echo "wine-env.sh: no Wine launcher found: run scripts/install-deps.sh --windows" >&2
    return 1
fi

# Parallel first runs race to create the prefix: create it once, here, and wait until it is settled.
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
    echo "wine-env.sh: creating the Wine prefix $WINEPREFIX" >&2
    mkdir -p "$WINEPREFIX"
    wineboot --init >/dev/null 2>&1 || { echo "wine-env.sh: wineboot --init failed" >&2; return 1; }
    wineserver -w
fi

# One persistent server for every test process, instead of one started and torn down per process; ended
# when the sourcing shell exits (an EXIT trap it had already is kept and run first).
wineserver -p
# The first program on a fresh server starts Wine's own services (services.exe, winedevice.exe, ...), which
# inherit that program's standard streams and outlive it: a ctest or a pipe reading them would never see
# the end. Start them here, on /dev/null.
"$WINE" cmd.exe /c exit </dev/null >/dev/null 2>&1 || true

# Wine answers a crash with its debugger (winedbg --auto), which holds the crashed program for seconds and
# ignores SEM_NOGPFAULTERRORBOX and the job's DIE_ON_UNHANDLED_EXCEPTION; Windows honours those. No debugger
# here: a crashing program ends at once with its exception code, as the tests of crashing products expect.
if [[ ! -f "$WINEPREFIX/.no-crash-debugger" ]]; then
    "$WINE" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /d "" /f \
        </dev/null >/dev/null 2>&1 && touch "$WINEPREFIX/.no-crash-debugger"
fi
wine_env_previous_exit_trap="$(trap -p EXIT | sed -E "s/^trap -- '(.*)' EXIT$/\1/")"
# shellcheck disable=SC2064
trap "${wine_env_previous_exit_trap:+$wine_env_previous_exit_trap;} wineserver -k 2>/dev/null || true" EXIT
unset wine_env_previous_exit_trap
