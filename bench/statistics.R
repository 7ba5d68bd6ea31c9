# The private statistics against their targets, side by side with DPpack, in
# one run: RMSE over releases against the sample's own value, coverage of the
# population value over fresh data sets, and time at 1e6 rows against base R.
# Needs Quorvantis installed and DPpack.  From the root of the tree:
#   Rscript bench/statistics.R        (writes bench/statistics.md)
suppressPackageStartupMessages({library(Quorvantis); library(DPpack); library(parallel)})
cores <- as.integer(Sys.getenv("QV_BENCH_CORES", min(15L, detectCores())))
reps <- 200L
# the intervals' coverage near its window's edges: more data sets, for a
# standard error near 0.005
cover_sets <- 2000L
cells <- expand.grid(n = c(1e3, 1e5), epsilon = c(0.1, 1))
rmse <- function(e, truth) sqrt(mean((e - truth)^2))
run <- function(f, times = reps) unlist(mclapply(seq_len(times), function(i) f(), mc.cores = cores, mc.set.seed = TRUE))
# the means' RMSE ratios are near their targets: more releases, for a
# standard error near 0.8 % (the error of Laplace noise has a heavy fourth moment)
mean_reps <- 20000L
# the counts' RMSE is compared with DPpack's, both near sqrt(2) / epsilon:
# 2000 releases of every bin, for a standard error near 1 %
count_reps <- 2000L
median_reps <- 20000L
lines <- character(0)
add <- function(...) lines <<- c(lines, sprintf(...))
set.seed(34)
rows <- list()
dec_rows <- list()
for (k in seq_len(nrow(cells))) {
  n <- cells$n[k]; eps <- cells$epsilon[k]
  x <- 100 * rbeta(n, 2, 5)
  floor_ <- sqrt(2) * 100 / (n * eps)
  r <- list(n = n, epsilon = eps)
  r$mean_ro <- rmse(run(function() coef(dp_mean(x, c(0, 100), eps, neighbours = "replace_one")), mean_reps), mean(x)) / floor_
  r$mean_ar <- rmse(run(function() coef(dp_mean(x, c(0, 100), eps)), mean_reps), mean(x)) / floor_
  r$mean_ro_spread <- rmse(run(function() coef(dp_mean(x, c(0, 100), eps, neighbours = "replace_one", spread = 0.1)), mean_reps), mean(x)) / floor_
  r$mean_ar_spread <- rmse(run(function() coef(dp_mean(x, c(0, 100), eps, spread = 0.1)), mean_reps), mean(x)) / floor_
  r$mean_raw <- rmse(run(function() laplace_mechanism(sum(x), 100, eps / 2) / laplace_mechanism(n, 1, eps / 2), mean_reps),
                     mean(x)) / floor_
  # the median's target is a ratio within 10 % of two heavy-tailed errors:
  # 20000 releases each, for a standard error near 1.5 % (2000 give 5 %)
  r$median <- rmse(run(function() coef(dp_median(x, c(0, 100), eps)), median_reps), median(x))
  r$median_dppack <- rmse(run(function() medianDP(x, eps, 0, 100), median_reps), median(x))
  r$median_ratio <- r$median / r$median_dppack
  dec <- seq(0.1, 0.9, 0.1)
  joint <- matrix(run(function() coef(dp_quantile(x, dec, c(0, 100), eps))), 9)
  sep <- matrix(run(function() vapply(dec, function(p) coef(dp_quantile(x, p, c(0, 100), eps / 9)), 0)), 9)
  tq <- quantile(x, dec)
  dec_ratio <- sqrt(rowMeans((joint - tq)^2)) / sqrt(rowMeans((sep - tq)^2))
  r$deciles_ratio_max <- max(dec_ratio)
  dec_rows[[k]] <- c(list(n = n, epsilon = eps), as.list(setNames(dec_ratio, paste0("d", 1:9))))
  r$var_ro <- rmse(run(function() coef(dp_var(x, c(0, 100), eps, neighbours = "replace_one"))), var(x))
  r$var_ar <- rmse(run(function() coef(dp_var(x, c(0, 100), eps))), var(x))
  r$var_ar_spread <- rmse(run(function() coef(dp_var(x, c(0, 100), eps, spread = 0.1))), var(x))
  r$var_ro_spread <- rmse(run(function() coef(dp_var(x, c(0, 100), eps, neighbours = "replace_one", spread = 0.1))), var(x))
  r$var_dppack <- rmse(run(function() varDP(x, eps, 0, 100)), var(x))
  br <- seq(0, 100, 10)
  h <- as.numeric(table(cut(x, br, include.lowest = TRUE)))
  r$hist <- rmse(run(function() coef(dp_histogram(x, br, eps)), count_reps), h)
  r$hist_dppack <- rmse(run(function() histogramDP(x, eps, 0, 100, breaks = br, which.sensitivity = "unbounded")$counts, count_reps), h)
  # a two-way table of the binned values by a factor of three levels
  g <- factor(sample(c("a", "b", "c"), n, TRUE), levels = c("a", "b", "c"))
  xb <- cut(x, br, include.lowest = TRUE)
  tb <- as.numeric(table(xb, g))
  r$table <- rmse(run(function() as.numeric(coef(dp_table(xb, g, epsilon = eps))), count_reps), tb)
  r$table_dppack <- rmse(run(function() as.numeric(tableDP(xb, g, eps = eps, which.sensitivity = "unbounded")), count_reps), tb)
  rows[[k]] <- r
}
res <- do.call(rbind, lapply(rows, as.data.frame))
# coverage of the population value over fresh data sets
mu <- 100 * 2 / 7; sigma2 <- 100^2 * (2 * 5) / (7^2 * 8); xi <- 100 * qbeta(0.5, 2, 5)
cov <- lapply(seq_len(nrow(cells)), function(k) {
  n <- cells$n[k]; eps <- cells$epsilon[k]
  hits <- mclapply(seq_len(cover_sets), function(i) {
    x <- 100 * rbeta(n, 2, 5)
    cm <- confint(dp_mean(x, c(0, 100), eps)); cv <- confint(dp_var(x, c(0, 100), eps))
    om <- confint(dp_mean(x, c(0, 100), eps, neighbours = "replace_one"))
    ov <- confint(dp_var(x, c(0, 100), eps, neighbours = "replace_one"))
    sm <- confint(dp_mean(x, c(0, 100), eps, spread = 0.1)); sv <- confint(dp_var(x, c(0, 100), eps, spread = 0.1))
    rm <- confint(dp_mean(x, c(0, 100), eps, spread = 0.1, neighbours = "replace_one"))
    rv <- confint(dp_var(x, c(0, 100), eps, spread = 0.1, neighbours = "replace_one"))
    tt <- t.test(x)$conf.int
    # the non-private interval of the variance: s^2 -/+ 1.96 sqrt((m4 - s^4) / n)
    s2 <- var(x); vt <- 2 * qnorm(0.975) * sqrt((mean((x - mean(x))^4) - s2^2) / n)
    q5 <- confint(dp_median(x, c(0, 100), eps, spread = 0.5)); q7 <- confint(dp_median(x, c(0, 100), eps, spread = 0.7))
    # the non-private order-statistic interval of the median
    xs <- sort(x); bt <- xs[c(qbinom(0.025, n, 0.5), qbinom(0.975, n, 0.5) + 1)]
    inside <- function(ci, v) ci[1] <= v && v <= ci[2]
    c(t_test = inside(tt, mu), mean = inside(cm, mu), var = inside(cv, sigma2), width = (cm[2] - cm[1]) / (tt[2] - tt[1]),
      width_var = (cv[2] - cv[1]) / vt,
      mean_ro = inside(om, mu), var_ro = inside(ov, sigma2), width_ro = (om[2] - om[1]) / (tt[2] - tt[1]),
      width_var_ro = (ov[2] - ov[1]) / vt,
      mean_spread = inside(sm, mu), var_spread = inside(sv, sigma2), width_spread = (sm[2] - sm[1]) / (tt[2] - tt[1]),
      mean_spread_ro = inside(rm, mu), var_spread_ro = inside(rv, sigma2),
      median_0.5 = inside(q5, xi), width_0.5 = (q5[2] - q5[1]) / (bt[2] - bt[1]),
      median_0.7 = inside(q7, xi), width_0.7 = (q7[2] - q7[1]) / (bt[2] - bt[1]))
  }, mc.cores = cores, mc.set.seed = TRUE)
  colMeans(do.call(rbind, hits))
})
cov <- cbind(cells, do.call(rbind, cov))
# time at 1e6 rows
x <- 100 * rbeta(1e6, 2, 5)
f <- factor(sample(letters[1:5], 1e6, TRUE), levels = letters[1:5])
tm <- function(f) median(vapply(1:11, function(i) system.time(f())[["elapsed"]], 0))
speed <- data.frame(
  statistic = c("mean", "mean, replace-one", "var", "median", "table"),
  private = c(tm(function() dp_mean(x, c(0, 100), 1)), tm(function() dp_mean(x, c(0, 100), 1, neighbours = "replace_one")),
              tm(function() dp_var(x, c(0, 100), 1)), tm(function() dp_median(x, c(0, 100), 1)),
              tm(function() dp_table(f, epsilon = 1))),
  base = c(tm(function() mean(x)), tm(function() mean(x)), tm(function() var(x)), tm(function() quantile(x, 0.5)), tm(function() table(f))))
speed$ratio <- speed$private / speed$base
# a data set tied just off a bound (half at 0, half one grid step above)
tied <- c(rep(0, 5e4), rep(1e-8, 5e4))
tied_ms <- 1000 * tm(function() dp_median(tied, c(0, 1), 1))
xm <- 100 * rbeta(1e5, 2, 5)
median_ms <- 1000 * tm(function() dp_median(xm, c(0, 100), 1))
dec <- seq(0.1, 0.9, 0.1)
tm3 <- function(f) median(vapply(1:3, function(i) system.time(f())[["elapsed"]], 0))
deciles_s <- c(tm3(function() dp_quantile(xm, dec, c(0, 100), 1)), tm3(function() dp_quantile(x, dec, c(0, 100), 1)),
               tm3(function() quantile(x, dec)))
fmt <- function(d) {
  d[] <- lapply(d, function(v) if (is.numeric(v)) signif(v, 3) else v)
  c(paste("|", paste(names(d), collapse = " | "), "|"), paste("|", paste(rep("---", ncol(d)), collapse = " | "), "|"),
    apply(d, 1, function(r) paste("|", paste(r, collapse = " | "), "|")))
}
writeLines(c(sprintf("Private statistics of `100 * rbeta(n, 2, 5)` on [0, 100], measured %s with Quorvantis %s and DPpack %s; secure noise, %d releases a cell (%d for the means, %d for the medians, %d for the histogram and the table), %d data sets for coverage.",
                     format(Sys.Date()), packageVersion("Quorvantis"), packageVersion("DPpack"), reps, mean_reps, median_reps, count_reps, cover_sets),
             "", "RMSE against the sample's own value. Means as multiples of the floor sqrt(2) (u - l) / (n epsilon) (`_spread`: with `spread = 0.1`, a tenth of the budget moved from the estimate to the spread for `confint()`; `mean_raw`: a raw sum and count at epsilon / 2 each); `deciles_ratio_max`: the largest over the nine deciles of RMSE in one call over RMSE of nine calls at epsilon / 9; DPpack's variance and median are its defaults (replace-one), its histogram and table add/remove; `table`: a 10 x 3 table of the binned values by a factor of three levels, both packages clamping counts at 0.",
             "", fmt(res), "",
             "Deciles in one call (JointExp): each decile's RMSE over that of nine calls at epsilon / 9.",
             "", fmt(do.call(rbind, lapply(dec_rows, as.data.frame))), "", "Coverage of the population mean, variance and median by 95 % `confint()`: add/remove and (`_ro`) replace-one at the defaults (`spread = 0`: the spread released beside the estimate at no cost to it), then with `spread = 0.1` (a tenth of the budget moved to the spread); `t_test`: the non-private `t.test()` interval's coverage of the mean on the same data sets; `width`: the mean's interval over `t.test()`'s, `width_var`: the variance's over the non-private `var(x) -/+ 1.96 sqrt((m4 - var(x)^2) / n)`, m4 the sample's fourth central moment; `median_0.5`, `median_0.7`: the median's interval with `spread = 0.5` and `0.7` of the budget on its two endpoints (add/remove), `width_`: its width over the non-private order-statistic interval's.",
             "", fmt(cov), "", "Seconds at 1e6 rows (median of 11), against base R's non-private computation.", "", fmt(speed),
             "", sprintf("dp_median() at n = 1e5: %.1f ms; on 1e5 rows tied just off a bound (half at 0, half at 1e-8 of [0, 1]): %.1f ms.", median_ms, tied_ms),
             "", sprintf("dp_quantile() of the nine deciles in one call (median of 3): %.2f s at n = 1e5, %.2f s at 1e6; quantile() of them at 1e6: %.3f s.",
                         deciles_s[1], deciles_s[2], deciles_s[3])),
           "bench/statistics.md")
cat(readLines("bench/statistics.md"), sep = "\n")
