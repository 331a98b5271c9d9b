#!/usr/bin/env bash
# Runs one workload through kvarn and through fio on the same targets and prints
# kvarn's bandwidth over fio's: sequential write then read, 1 MiB chunks, SIZE_MB per
# thread in one file per thread, pread/pwrite, 1 and 2 threads of one process (fio
# --thread: on a busy machine, forked jobs write to tmpfs up to 1.6 times as fast as
# threads sharing one address space, fio's threads and kvarn's alike), on tmpfs and on the
# build disk, under three matched cache policies:
#   sync    buffered; the write ends with an fsync of each file inside its time, and the
#           files' cached pages are dropped before the read (fio: invalidate=1 end_fsync=1;
#           kvarn's defaults plus --fsync)
#   cached  buffered, the pages kept between write and read (fio: invalidate=0
#           end_fsync=0; kvarn --no-invalidate), so the read measures memory copies
#   direct  O_DIRECT on both sides, where the file system accepts it
# Each figure is the best of REPEAT runs, the tools taking turns in alternating order,
# so both meet the same machine noise.
#
# kvarn times a phase from the first thread's start to the last thread's end. fio's own
# aggregate divides by the longest job's runtime, each job timing itself, which flatters
# it whenever the jobs do not run side by side (more threads than free cores). The ratio
# is therefore taken against fio's span: from the first job's first submission (from its
# per-I/O latency log, stamped in milliseconds) to the latest end of a job (that start
# plus the job's runtime, end_fsync included); fio's own figure is shown beside it.
#
# usage: kvarn_vs_fio.sh KVARN_BINARY BUILD_DIR
#        (env: REPEAT=5, SIZE_MB=256, TMPFS=/dev/shm, TARGETS="tmpfs disk",
#         MODES="sync cached direct", THREADS="1 2")
set -euo pipefail

kvarn=${1:?usage: kvarn_vs_fio.sh KVARN_BINARY BUILD_DIR}
build_dir=${2:?usage: kvarn_vs_fio.sh KVARN_BINARY BUILD_DIR}
repeat=${REPEAT:-5}
size_mb=${SIZE_MB:-256}
tmpfs=${TMPFS:-/dev/shm}
targets=${TARGETS:-tmpfs disk}
modes=${MODES:-sync cached direct}
thread_counts=${THREADS:-1 2}

for tool in fio jq dd; do
    if ! command -v "$tool" >/dev/null; then
        echo "kvarn_vs_fio: $tool is missing; install it with scripts/install-deps --bench" >&2
        exit 1
    fi
done

logs=$(mktemp -d)
dirs=("$logs")
cleanup() { rm -rf "${dirs[@]}"; }
trap cleanup EXIT

kvarn_options() { # mode
    case $1 in
        sync) echo --fsync ;;
        cached) echo --no-invalidate ;;
        direct) echo --direct ;;
    esac
}

fio_options() { # mode
    case $1 in
        sync) echo --invalidate=1 --end_fsync=1 ;;
        cached) echo --invalidate=0 --end_fsync=0 ;;
        direct) echo --direct=1 --invalidate=1 --end_fsync=0 ;;
    esac
}

kvarn_run() { # dir threads mode -> "write_bw read_bw" in bytes per second
    # shellcheck disable=SC2046
    "$kvarn" --path "$1" --threadcount "$2" --regionsize "${size_mb}m" --chunksize 1m \
        --cleanup --name bench --json - $(kvarn_options "$3") |
        jq -r '.runs[0] | select(.status == "pass") |
               "\(.write.bandwidth_bytes_per_sec) \(.read.bandwidth_bytes_per_sec)"'
}

fio_job() { # dir threads mode rw -> "span_bw own_bw" in bytes per second
    # One job and one file per thread, as kvarn has one region per thread; the options
    # before the first --name apply to every job.
    local jobs=() json t
    for ((t = 0; t < $2; t++)); do
        jobs+=(--name="bench$t" --filename="$1/fio.$t")
    done
    rm -f "$logs"/lat_*
    # shellcheck disable=SC2046
    json=$(fio --thread --rw="$4" --bs=1m --size="${size_mb}m" --ioengine=psync --fallocate=none \
        $(fio_options "$3") --write_lat_log="$logs/lat" --log_unix_epoch=1 \
        --output-format=json "${jobs[@]}")
    # Per job: bytes, runtime (ms), and the first submission (ms since the epoch) from its
    # log, whose lines are completion time (ms), latency (ns), direction, size, offset.
    for ((t = 0; t < $2; t++)); do
        echo "$(jq -r ".jobs[$t].$4 | \"\(.io_bytes) \(.runtime)\"" <<<"$json")" \
            "$(awk -F', *' '{ s = $1 - $2 / 1e6; if (NR == 1 || s < lo) lo = s }
                            END { printf "%.3f", lo }' "$logs/lat_lat.$((t + 1)).log")"
    done | awk '{ bytes += $1; if ($2 > run) run = $2
                  if (NR == 1 || $3 < lo) lo = $3; if ($3 + $2 > hi) hi = $3 + $2 }
                END { printf "%.0f %.0f\n", bytes / ((hi - lo) / 1000), bytes / (run / 1000) }'
}

fio_run() { # dir threads mode -> "write_span write_own read_span read_own"
    local w r
    rm -f "$1"/fio.*
    w=$(fio_job "$1" "$2" "$3" write)
    r=$(fio_job "$1" "$2" "$3" read)
    rm -f "$1"/fio.*
    echo "$w $r"
}

direct_allowed() { # dir
    local ok=0
    dd if=/dev/zero of="$1/direct-probe" bs=4k count=1 oflag=direct status=none 2>/dev/null ||
        ok=1
    rm -f "$1/direct-probe"
    return $ok
}

# Let writeback of the last run finish before timing again. No pause after it: an idle
# pause penalises whichever tool starts its I/O soonest after exec (kvarn does).
settle() {
    sync
}

max() { awk -v a="$1" -v b="$2" 'BEGIN { print (a + 0 > b + 0) ? a : b }'; }
mib() { awk -v v="$1" 'BEGIN { printf "%.0f", v / 1048576 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

row() { printf '%-6s %-3s %-7s %8s %8s %6s %8s  %8s %8s %6s %8s\n' "$@"; }
row target thr mode "kvarn-wr" "fio-wr" ratio "(fio's)" "kvarn-rd" "fio-rd" ratio "(fio's)"
row "" "" "" "MiB/s" "span" "" "own" "MiB/s" "span" "" "own"
for target in $targets; do
    if [[ $target == tmpfs ]]; then
        dir=$(mktemp -d "$tmpfs/kvarn-bench.XXXXXX")
    else
        dir=$(mktemp -d "$build_dir/kvarn-bench.XXXXXX")
    fi
    dirs+=("$dir")
    for threads in $thread_counts; do
        for mode in $modes; do
            if [[ $mode == direct ]] && ! direct_allowed "$dir"; then
                row "$target" "$threads" "$mode" - - "n/a" - - - "n/a" -
                continue
            fi
            kw=0 kr=0 fw=0 fr=0 fwo=0 fro=0
            # A run right after another's deletions is often throttled: who goes first
            # alternates.
            for ((i = 0; i < repeat; i++)); do
                for tool in $( ((i % 2)) && echo "fio kvarn" || echo "kvarn fio"); do
                    settle
                    w= r= wo= ro=
                    if [[ $tool == kvarn ]]; then
                        read -r w r < <(kvarn_run "$dir" "$threads" "$mode") || true
                    else
                        read -r w wo r ro < <(fio_run "$dir" "$threads" "$mode") || true
                    fi
                    if [[ -z $r || $r == null ]]; then
                        echo "kvarn_vs_fio: $tool failed on $dir ($threads threads, $mode)" >&2
                        exit 1
                    fi
                    if [[ $tool == kvarn ]]; then
                        kw=$(max "$kw" "$w") kr=$(max "$kr" "$r")
                    else
                        fw=$(max "$fw" "$w") fr=$(max "$fr" "$r")
                        fwo=$(max "$fwo" "$wo") fro=$(max "$fro" "$ro")
                    fi
                done
            done
            row "$target" "$threads" "$mode" "$(mib "$kw")" "$(mib "$fw")" "$(ratio "$kw" "$fw")" \
                "$(mib "$fwo")" "$(mib "$kr")" "$(mib "$fr")" "$(ratio "$kr" "$fr")" "$(mib "$fro")"
        done
    done
done
