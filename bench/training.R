# How fast private training runs, side by side in one process: dp_glm()
# against glm() on the same rows, and dp_sgd()'s steps a second against the
# user's gradient call alone.  Needs Quorvantis and bench installed.  From
# the root of the tree:
#   Rscript bench/training.R            # writes bench/training.md
#   Rscript bench/training.R --print    # prints the table only
#   Rscript bench/training.R --print --rows 2,3    # some rows only
#
# One thread.  Each fit is timed by bench::mark(), the two fits of a row in
# the same call, in rounds: a round's ratio is its dp_glm() time over its
# glm() time, and the table gives the median of the rounds, so that a load
# that comes and goes on a shared machine moves both sides alike.  The
# calibration is cached (a warm-up fit comes first): these are the times of
# a fit, not of noise_multiplier().
#
# The rows:
# 1. dp_glm() logistic, 1e5 rows x 20 features uniform on [0, 1], the
#    defaults, epsilon 1, delta 1e-5; target at most 1.0 x glm()'s time.
# 2. The same at 1e6 rows x 10 features; target at most 1.5 x glm()'s.
# 3. dp_sgd() with a trivial gradient (theta repeated once per row), 1000
#    rows at a sample rate of 0.01 (batches of about 10 rows), noise
#    multiplier 1, 20000 steps; target at least 30000 steps a second.
# 4. Not a row of the table: gathering a batch, the layout dp_glm() keeps.
# Lower bounds: for rows 1 and 2, each step's two matrix products (the
# linear predictors of an expected batch, then its gradient sum), in BLAS,
# on a batch gathered once, for as many steps as the fit takes; for row 3,
# the gradient call alone, as many times.
suppressPackageStartupMessages({
  library(Quorvantis)
  library(bench)
})
args <- commandArgs(trailingOnly = TRUE)
chosen <- if ("--rows" %in% args) as.integer(strsplit(args[match("--rows", args) + 1L], ",")[[1]]) else 1:4
options(Quorvantis.threads = 1)
rounds <- 5

simulate <- function(n, d, seed) {
  set.seed(seed)
  x <- matrix(stats::runif(n * d), n, d, dimnames = list(NULL, paste0("x", seq_len(d))))
  beta <- stats::runif(d, -2, 2)
  data.frame(y = stats::rbinom(n, 1, stats::plogis(drop((x - 0.5) %*% beta))), x)
}

seconds <- function(marks) stats::setNames(as.numeric(marks$median), as.character(marks$expression))

# The two products of every step on one batch of the expected size.
products_bound <- function(data, steps, rate) {
  x <- cbind(1, as.matrix(data[-1]))
  batch <- x[sort(sample.int(nrow(x), round(rate * nrow(x)))), , drop = FALSE]
  theta <- numeric(ncol(x))
  r <- stats::runif(nrow(batch))
  function() {
    for (t in seq_len(steps)) {
      eta <- batch %*% theta
      total <- crossprod(batch, r)
    }
  }
}

glm_row <- function(n, d, seed) {
  data <- simulate(n, d, seed)
  set.seed(1)
  fit <- dp_glm(y ~ ., data, epsilon = 1, delta = 1e-5, progress = FALSE)
  bound <- products_bound(data, fit$privacy$steps, fit$privacy$sample_rate)
  times <- t(vapply(seq_len(rounds), function(r) {
    set.seed(r)
    seconds(bench::mark(glm = stats::glm(y ~ ., stats::binomial(), data),
                        dp_glm = dp_glm(y ~ ., data, epsilon = 1, delta = 1e-5, progress = FALSE),
                        products = bound(),
                        iterations = 1, check = FALSE, filter_gc = FALSE))
  }, numeric(3)))
  list(steps = fit$privacy$steps, glm = stats::median(times[, "glm"]),
       dp = stats::median(times[, "dp_glm"]), bound = stats::median(times[, "products"]),
       ratio = stats::median(times[, "dp_glm"] / times[, "glm"]),
       bound_ratio = stats::median(times[, "products"] / times[, "glm"]),
       ratios = times[, "dp_glm"] / times[, "glm"])
}

sgd_row <- function(steps = 20000) {
  gradient <- function(theta, rows) matrix(theta, length(rows), length(theta), byrow = TRUE)
  fit <- function() {
    dp_sgd(gradient, 0, n = 1000, delta = 1e-5, noise_multiplier = 1, sample_rate = 0.01,
           steps = steps, progress = FALSE)
  }
  rows <- sort(sample.int(1000, 10))
  calls <- function() for (t in seq_len(steps)) gradient(0, rows)
  invisible(fit())
  times <- t(vapply(seq_len(rounds), function(r) {
    set.seed(r)
    seconds(bench::mark(dp_sgd = fit(), gradient = calls(), iterations = 1, check = FALSE,
                        filter_gc = FALSE))
  }, numeric(2)))
  list(steps = steps, rate = steps / stats::median(times[, "dp_sgd"]),
       bound = steps / stats::median(times[, "gradient"]),
       per_step = stats::median(times[, "dp_sgd"]) / steps,
       call = stats::median(times[, "gradient"]) / steps)
}

# Why dp_glm() takes each row's clipping factor alone before the batch: the
# gathers of 1000 batches of 256 rows of a 14 x 1e6 matrix (the 1e6 x 10
# model's layout), whole columns against the first row alone and then whole
# columns, in interleaved rounds.
gather_row <- function(batches = 1000) {
  m <- matrix(stats::runif(14 * 1e6), 14)
  set.seed(3)
  rows <- replicate(batches, sort(sample.int(1e6, 256)), simplify = FALSE)
  times <- t(vapply(seq_len(2 * rounds + 1), function(r) {
    seconds(bench::mark(columns = for (b in rows) m[, b, drop = FALSE],
                        first_row = for (b in rows) m[1L, b],
                        first_row_then_columns = for (b in rows) {
                          m[1L, b]
                          m[, b, drop = FALSE]
                        }, iterations = 1, check = FALSE, filter_gc = FALSE))
  }, numeric(3)))
  list(columns = stats::median(times[, 1]) / batches, first = stats::median(times[, 2]) / batches,
       both = stats::median(times[, 3]) / batches, ratio = stats::median(times[, 3] / times[, 1]))
}

small <- if (1 %in% chosen) glm_row(1e5, 20, 20)
large <- if (2 %in% chosen) glm_row(1e6, 10, 21)
sgd <- if (3 %in% chosen) sgd_row()
gather <- if (4 %in% chosen) gather_row()

glm_line <- function(label, r, target) {
  if (is.null(r)) return(NULL)
  sprintf("| %s | %.2f s | %.2f s | %.2f x (rounds %s) | %.2f s, %.2f x | %s |", label, r$glm, r$dp, r$ratio,
          paste(sprintf("%.2f", r$ratios), collapse = ", "), r$bound, r$bound_ratio, target)
}
load <- if (file.exists("/proc/loadavg")) strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3] else rep(NA, 3)
out <- c(sprintf("Measured %s with Quorvantis %s by `Rscript bench/training.R`, one thread, %d rounds;",
                 format(Sys.Date()), packageVersion("Quorvantis"), rounds),
         sprintf("load average %s at the end (%d processors).", paste(load, collapse = ", "),
                 parallel::detectCores()),
         "",
         "| what | glm() | dp_glm() | dp_glm() / glm(), median of rounds | lower bound: the products per step in BLAS | target |",
         "| --- | --- | --- | --- | --- | --- |",
         glm_line(sprintf("logistic, 1e5 x 20, defaults (%d steps)", small$steps[1]), small, "at most 1.0 x"),
         glm_line(sprintf("logistic, 1e6 x 10, defaults (%d steps)", large$steps[1]), large, "at most 1.5 x"),
         "",
         "| what | steps a second | time a step | lower bound: the gradient call alone | target |",
         "| --- | --- | --- | --- | --- |",
         if (!is.null(sgd)) {
           sprintf("| dp_sgd(), trivial gradient, batches of about 10 rows (%d steps) | %.0f | %.1f us | %.1f us (%.0f calls a second) | at least 30000 |",
                   sgd$steps, sgd$rate, 1e6 * sgd$per_step, 1e6 * sgd$call, sgd$bound)
         },
         if (!is.null(gather)) {
           c("", "Gathering a batch of 256 random rows from a 14 x 1e6 matrix (the 1e6 x 10 fit's layout), per batch:", "",
             "| whole columns | the first row alone | the first row, then whole columns | ratio, median of rounds |",
             "| --- | --- | --- | --- |",
             sprintf("| %.1f us | %.1f us | %.1f us | %.2f |", 1e6 * gather$columns, 1e6 * gather$first,
                     1e6 * gather$both, gather$ratio))
         })
if (!("--print" %in% args) && identical(chosen, 1:4)) writeLines(out, "bench/training.md")
cat(out, sep = "\n")
