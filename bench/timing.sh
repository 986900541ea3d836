# Shared by the benchmark scripts that time whole commands; sourced, with
# $work set to the script's scratch folder.
#
#   timed COMMAND...        runs it once, standard output into $work/out.txt,
#                           and appends its wall time, processor time and peak
#                           memory to the arrays times, cpus and peaks
#   summarise NAME          prints the median, range, processor time and peak
#                           memory of what timed gathered, and empties it

times=()
cpus=()
peaks=()

timed() {
    local seconds user system kilobytes
    /usr/bin/time -f '%e %U %S %M' -o "$work/time.txt" "$@" >"$work/out.txt"
    read -r seconds user system kilobytes <"$work/time.txt"
    times+=("$seconds")
    cpus+=("$(python3 -c "print($user + $system)")")
    peaks+=("$kilobytes")
}

summarise() {
    python3 - "$1" "${times[*]}" "${cpus[*]}" "${peaks[*]}" <<'PY'
import statistics, sys
name = sys.argv[1]
times, cpus, peaks = ([float(v) for v in arg.split()] for arg in sys.argv[2:5])
print(f"{name}: {statistics.median(times):.2f} s median of {len(times)} "
      f"(min {min(times):.2f}, max {max(times):.2f}), {statistics.median(cpus):.2f} s of processor time; "
      f"peak memory {max(peaks) / 1024:.0f} MB")
PY
    times=()
    cpus=()
    peaks=()
}
