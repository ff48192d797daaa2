#!/bin/sh
# The system calls behind one motion event and one raw datagram of bench_session_motion: runs each
# one-sided benchmark under strace and counts, inside its timed loop only (the thread named "timed"),
# the futex calls (a thread waiting for or waking another: a contended hand-off), the epoll_ctl calls
# (a network thread woken from epoll_wait by work posted to it) and the reads, per event.
#   bench/session_motion_syscalls.sh [path/to/bench_session_motion] [repetitions]
# strace slows every call, so the counts are its, not the unobserved run's; they compare the two.
set -eu
bench=${1:-build/bench/bench_session_motion}
repetitions=${2:-3}
command -v strace >/dev/null || { echo "strace is needed" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

printf '%-24s %6s %9s %9s %9s %9s %9s\n' benchmark events futex wait wake epoll_ctl recv
for name in BM_SessionMotionOneWay BM_RawUdpOneWay; do
    i=0
    while [ "$i" -lt "$repetitions" ]; do
        i=$((i + 1))
        strace -f -qq -o "$work/trace" -e trace=futex,epoll_ctl,recvfrom,recvmsg,prctl \
            "$bench" --benchmark_filter="^$name/" >"$work/out" 2>&1 || true
        events=$(sed -n 's/.*events=\([0-9.k]*\).*/\1/p' "$work/out" | sed 's/k$/000/' | head -n 1)
        if [ -z "$events" ]; then
            echo "$name: no events reported" >&2
            cat "$work/out" >&2
            exit 1
        fi
        # Between the rename to "timed" and the rename back; a call strace shows in two parts
        # ("<unfinished ...>", then "<... resumed>") is counted once, at its start, and a read that
        # found nothing (EAGAIN) not at all.
        awk -v name="$name" -v events="$events" '
            /PR_SET_NAME, "timed"/ { inside = 1; next }
            /PR_SET_NAME/ && inside { inside = 0 }
            !inside { next }
            # A read is counted where its result shows.
            (/ recv(from|msg)\(/ && !/unfinished/ || /recv(from|msg) resumed>/) && !/EAGAIN/ { recv++ }
            /resumed>/ { next }
            / futex\(/ { futex++; if (/FUTEX_WAKE/) wake++; else if (/FUTEX_WAIT/) wait++ }
            / epoll_ctl\(/ { ctl++ }
            END {
                printf "%-24s %6d %9.2f %9.2f %9.2f %9.2f %9.2f\n", name, events, futex / events,
                       wait / events, wake / events, ctl / events, recv / events
            }' "$work/trace"
    done
done
