# Requests per second against the exchange cost, one by one and batched.
#   gnuplot -e "out='docs'" bench/data/exchange-cost.gp
set terminal pngcairo size 760,460 font "DejaVu Sans,10"
set output out."/perf-exchange-cost.png"
set title "Full panel round trips against the simulator's cost per exchange"
set xlabel "exchange cost (ms)"
set ylabel "requests per second (all panels)"
set logscale y
set xtics ("0" 0, "1" 1, "16" 16)
set key outside right
set grid
plot "bench/data/exchange-cost.dat" using 1:2 with linespoints dt 2 title "1 panel, one by one", \
     "" using 1:3 with linespoints dt 2 title "9 panels, one by one", \
     "" using 1:4 with linespoints dt 2 title "64 panels, one by one", \
     "" using 1:5 with linespoints title "1 panel, batched", \
     "" using 1:6 with linespoints title "9 panels, batched", \
     "" using 1:7 with linespoints title "64 panels, batched"
