# Start-up time against payload size, from bench/startup.dat (scripts/bench).
set terminal svg size 800,520 dynamic font "sans,12"
set output "bench/startup.svg"
set title "Start-up: unpack, run a no-op child, remove (default preset, median)"
set xlabel "unpacked payload size (bytes)"
set ylabel "time (ms)"
set logscale xy
set format x "10^{%L}"
set grid
set key top left
set xrange [1000:1e9]
set yrange [1:*]
plot "bench/startup.dat" using 1:2 with linespoints lw 2 pt 7 title "torvel launcher", \
     "" using 1:3 with linespoints lw 2 pt 5 title "zstd -dc > /dev/null (floor)", \
     "" using 1:4 with linespoints lw 2 pt 9 title "zstd -dc | tar -x; run; rm -rf", \
     "" using 1:5 with linespoints lw 2 pt 11 title "gzip -dc | tar -x; run; rm -rf", \
     "" using 1:($3/2.2):6 with labels font "sans,10" notitle
