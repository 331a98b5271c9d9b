#!/usr/bin/env bash
# Runs one workload through kvarn and through fio on the same targets and prints
# kvarn's bandwidth over fio's: sequential write then read, 1 MiB chunks, 256 MiB per
# thread, 1 and 2 threads, on tmpfs and on the build disk. Each figure is the best of
# REPEAT runs, taken in turns, so both tools meet the same machine noise.
#
# usage: kvarn_vs_fio.sh KVARN_BINARY BUILD_DIR   (env: REPEAT=6, SIZE_MB=256, TMPFS=/dev/shm)
set -euo pipefail

kvarn=${1:?usage: kvarn_vs_fio.sh KVARN_BINARY BUILD_DIR}
build_dir=${2:?usage: kvarn_vs_fio.sh KVARN_BINARY BUILD_DIR}
repeat=${REPEAT:-6}
size_mb=${SIZE_MB:-256}
tmpfs=${TMPFS:-/dev/shm}

for tool in fio jq; do
    if ! command -v "$tool" >/dev/null; then
        echo "kvarn_vs_fio: $tool is missing; install it with scripts/install-deps --bench" >&2
        exit 1
    fi
done

dirs=()
cleanup() { rm -rf "${dirs[@]}"; }
trap cleanup EXIT

# kvarn's long raw table: wr-bw and rd-bw are columns 19 and 22 (bytes per second).
kvarn_run() { # dir threads -> "write_bw read_bw"
    local out
    out=$("$kvarn" --path "$1" --threadcount "$2" --regionsize "${size_mb}m" --chunksize 1m \
        --cleanup --verbose --name bench)
    awk -F'\t' 'NR == 3 && /^PASS/ { printf "%s %s\n", $19, $22; ok = 1 }
                END { if (!ok) exit 1 }' <<<"$out"
}

fio_job() { # dir threads rw -> bandwidth in bytes per second
    # One job and one file per thread, as kvarn has one region per thread; the options
    # before the first --name apply to every job, and group_reporting sums them.
    local jobs=() json t
    for ((t = 0; t < $2; t++)); do
        jobs+=(--name="bench$t" --filename="$1/fio.$t")
    done
    json=$(fio --rw="$3" --bs=1m --size="${size_mb}m" --ioengine=psync --group_reporting \
        --invalidate=0 --fallocate=none --end_fsync=0 --output-format=json "${jobs[@]}")
    if [[ $3 == write ]]; then
        jq '.jobs[0].write.bw_bytes' <<<"$json"
    else
        jq '.jobs[0].read.bw_bytes' <<<"$json"
    fi
}

fio_run() { # dir threads -> "write_bw read_bw"
    local w r
    rm -f "$1"/fio.*
    w=$(fio_job "$1" "$2" write)
    r=$(fio_job "$1" "$2" read)
    rm -f "$1"/fio.*
    echo "$w $r"
}

# Let writeback of the last run finish before timing again. No pause after it: an idle
# pause penalises whichever tool starts its I/O soonest after exec (kvarn does).
settle() {
    sync
}

max() { awk -v a="$1" -v b="$2" 'BEGIN { print (a + 0 > b + 0) ? a : b }'; }
mib() { awk -v v="$1" 'BEGIN { printf "%.0f", v / 1048576 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

printf '%-10s %-7s %-6s %12s %12s %7s\n' target threads op "kvarn MiB/s" "fio MiB/s" ratio
for target in tmpfs disk; do
    if [[ $target == tmpfs ]]; then
        dir=$(mktemp -d "$tmpfs/kvarn-bench.XXXXXX")
    else
        dir=$(mktemp -d "$build_dir/kvarn-bench.XXXXXX")
    fi
    dirs+=("$dir")
    for threads in 1 2; do
        kw=0 kr=0 fw=0 fr=0
        # A run right after another's deletions is often throttled: who goes first alternates.
        for ((i = 0; i < repeat; i++)); do
            for tool in $( ((i % 2)) && echo "fio kvarn" || echo "kvarn fio"); do
                settle
                read -r w r < <("${tool}_run" "$dir" "$threads")
                if [[ $tool == kvarn ]]; then
                    kw=$(max "$kw" "$w") kr=$(max "$kr" "$r")
                else
                    fw=$(max "$fw" "$w") fr=$(max "$fr" "$r")
                fi
            done
        done
        printf '%-10s %-7s %-6s %12s %12s %7s\n' "$target" "$threads" write \
            "$(mib "$kw")" "$(mib "$fw")" "$(ratio "$kw" "$fw")"
        printf '%-10s %-7s %-6s %12s %12s %7s\n' "$target" "$threads" read \
            "$(mib "$kr")" "$(mib "$fr")" "$(ratio "$kr" "$fr")"
    done
done
