set terminal pngcairo size 800,500
set datafile separator ','
set ylabel 'fraction of samples'
set key bottom right
set grid
set output '/work/wt/perf/bench/results/plugin/cdf-input.png'
set title 'korvel-sim.so, input latency (CDF)'
set xlabel 'ms'
plot '/work/wt/perf/bench/results/plugin/cdf-input-1.csv' using 1:2 with steps title '1 board', '/work/wt/perf/bench/results/plugin/cdf-input-10.csv' using 1:2 with steps title '10 boards', '/work/wt/perf/bench/results/plugin/cdf-input-32.csv' using 1:2 with steps title '32 boards'
set output '/work/wt/perf/bench/results/plugin/cdf-output.png'
set title 'korvel-sim.so, output latency (CDF)'
set xlabel 'ms'
plot '/work/wt/perf/bench/results/plugin/cdf-output-1.csv' using 1:2 with steps title '1 board', '/work/wt/perf/bench/results/plugin/cdf-output-10.csv' using 1:2 with steps title '10 boards', '/work/wt/perf/bench/results/plugin/cdf-output-32.csv' using 1:2 with steps title '32 boards'
set output '/work/wt/perf/bench/results/plugin/cdf-release.png'
set title 'korvel-sim.so, release latency (CDF)'
set xlabel 'ms'
plot '/work/wt/perf/bench/results/plugin/cdf-release-1.csv' using 1:2 with steps title '1 board', '/work/wt/perf/bench/results/plugin/cdf-release-10.csv' using 1:2 with steps title '10 boards', '/work/wt/perf/bench/results/plugin/cdf-release-32.csv' using 1:2 with steps title '32 boards'
