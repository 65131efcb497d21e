# What every bench script shares: where things are, the corpus, a work folder, wall times,
# the best of several runs, peak memory and the machine's load. Source it, do not run it:
#   . "$(dirname "$0")/lib.sh"
# The machine is shared: rivals run in the same round and are compared as ratios.

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# tarnel_path [PATH]: the tarnel to time (default build/tarnel of this checkout), absolute.
tarnel_path() {
  local t=${1:-$bench_root/build/tarnel}
  [ -x "$t" ] || { echo "tarnel not found at $t" >&2; return 1; }
  realpath "$t"
}

# bench_corpus [DIR]: builds the shared benchmark corpus once (default /tmp/bench-corpus)
# and prints its path. The maker lives in shared/bench beside the checkout.
bench_corpus() {
  local dir=${1:-/tmp/bench-corpus} maker=$bench_root/../shared/bench/make-corpus.sh
  [ -x "$maker" ] || maker=/work/shared/bench/make-corpus.sh
  "$maker" "$dir" > /dev/null
  echo "$dir"
}

# bench_workdir NAME: a fresh folder in $BENCH_DIR (default /tmp) as $W, removed on exit.
# Every file a run makes goes there.
bench_workdir() {
  W=$(mktemp -d "${BENCH_DIR:-/tmp}/$1.XXXXXX")
  trap 'rm -rf "$W"' EXIT
}

# bench_start NAME [TARNEL] [N] [DEFAULT_N]: the usual start of a script timing tarnel on
# the corpus: $TARNEL, $N runs (DEFAULT_N, else 3, when N is empty), the corpus as $C and
# the work folder $W.
bench_start() {
  TARNEL=$(tarnel_path "${2:-}") || exit 1
  N=${3:-${4:-3}}
  C=$(bench_corpus)
  bench_workdir "$1"
}

# timeit CMD...: runs CMD once, its output dropped, and prints the wall time in seconds.
timeit() {
  local s e
  s=$(date +%s.%N)
  "$@" > /dev/null 2>&1
  e=$(date +%s.%N)
  echo "$e - $s" | bc -l
}

# lower A B: the smaller of two times; an empty A stands for "none yet".
lower() {
  if [ -z "$1" ] || [ "$(echo "$2 < $1" | bc -l)" = 1 ]; then echo "$2"; else echo "$1"; fi
}

# best_of N PREP CMD...: the best wall time of N runs of CMD, PREP (a command, `:` for none)
# run untimed before each.
best_of() {
  local n=$1 prep=$2 b=""
  shift 2
  for _ in $(seq "$n"); do
    $prep
    b=$(lower "$b" "$(timeit "$@")")
  done
  echo "$b"
}

# median T...: the middle one of the times given (the lower middle for an even count).
median() {
  printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"
}

# ratio A B: A / B.
ratio() { echo "$1 / $2" | bc -l; }

# time_peak FILE CMD...: runs CMD once, its output dropped, and writes "seconds peak-KiB"
# (wall time and the peak resident memory of the process) to FILE.
time_peak() {
  local file=$1
  shift
  /usr/bin/time -f "%e %M" -o "$file" "$@" > /dev/null 2>&1
}

# print_load [WHEN]: the machine's load averages, printed beside every set of figures.
print_load() { echo "load${1:+ $1}: $(cut -d' ' -f1-3 /proc/loadavg)"; }
