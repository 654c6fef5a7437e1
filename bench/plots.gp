# Draws the full panel round trip against the number of panels, KELVO beside the raw limit on the
# same axes, at each exchange cost. Called by scripts/bench.sh:
#   gnuplot -e "data='DIR'; out='DIR'" bench/plots.gp
set terminal pngcairo size 900,560 font "DejaVu Sans,10"
set logscale x 2
set xrange [0.8:640]
set xtics (1, 9, 64, 512)
set format y "10^{%L}"
set xlabel "panels"
set grid
set key outside right top
zero = data."/perf-e2e-0.dat"
slow = data."/perf-e2e-1000.dat"

set output out."/perf-throughput.png"
set title "Full panel round trip: requests per second"
set ylabel "requests per second"
set logscale y 10
plot zero using 1:2 with linespoints lw 2 pt 7 lc rgb "#1f5fa8" title "KELVO", \
     zero using 1:5 with linespoints lw 2 pt 6 dt 2 lc rgb "#1f5fa8" title "raw limit", \
     slow using 1:2 with linespoints lw 2 pt 5 lc rgb "#c0392b" title "KELVO, exchange 1 ms", \
     slow using 1:5 with linespoints lw 2 pt 4 dt 2 lc rgb "#c0392b" title "raw limit, exchange 1 ms"

set output out."/perf-latency.png"
set title "Full panel round trip: latency (p50 solid, p99 dashed)"
set ylabel "microseconds"
set logscale y 10
plot zero using 1:3 with linespoints lw 2 pt 7 lc rgb "#1f5fa8" title "KELVO p50", \
     zero using 1:4 with linespoints lw 2 pt 7 dt 2 lc rgb "#1f5fa8" title "KELVO p99", \
     zero using 1:6 with linespoints lw 1 pt 6 lc rgb "#7f8c8d" title "raw p50", \
     zero using 1:7 with linespoints lw 1 pt 6 dt 2 lc rgb "#7f8c8d" title "raw p99", \
     slow using 1:3 with linespoints lw 2 pt 5 lc rgb "#c0392b" title "KELVO p50, 1 ms", \
     slow using 1:4 with linespoints lw 2 pt 5 dt 2 lc rgb "#c0392b" title "KELVO p99, 1 ms", \
     slow using 1:6 with linespoints lw 1 pt 4 lc rgb "#e6a19a" title "raw p50, 1 ms", \
     slow using 1:7 with linespoints lw 1 pt 4 dt 2 lc rgb "#e6a19a" title "raw p99, 1 ms"
