# Coverage of dp_glm(inference = TRUE)'s intervals, and what the release
# costs the point estimate.  Needs Quorvantis installed.  From the root of
# the tree:
#   Rscript bench/inference.R                 # the whole table, writes bench/inference.md
#   Rscript bench/inference.R --runs=50       # fewer data sets per cell (a quick look)
#   Rscript bench/inference.R --cells=binomial # only the cells whose label matches
#
# Part 1, coverage.  Each cell simulates data sets from a model with known
# coefficients: d features uniform on [0, 1] and
#   binomial     logit(mu) = b0 + x beta,          beta = (1, -1, 0.5, -0.5, ...)
#   gaussian     y = b0 + x beta + N(0, 0.1^2),    beta = 0.5 (1, -1, ...) / sqrt(d)
#   poisson      log(mu) = b0 + x beta,            beta = 0.5 (1, -1, ...)
#   multinomial  three classes, the first the baseline, beta_2 = (1, -1, ...),
#                beta_3 = (-0.5, 0.5, ...)
# with b0 centring the linear predictor (at 0, 0.5 and 0.3 in the mean).
# Every data set is fitted by dp_glm() with the defaults and inference = TRUE
# (delta = 1e-5) and by glm() (nnet::multinom() for the multinomial); a cell
# reports, over its data sets, the coverage of the nominal 95% intervals of
# confint() for each coefficient (their mean and their minimum over the
# coefficients), the mean width against glm()'s Wald interval on the same
# data, and the mean time of dp_glm() with confint().
#
# Part 2, the cost of the split: the same data sets fitted with
# inference = FALSE (the whole budget on training), the error of both
# estimates against the truth.
suppressPackageStartupMessages(library(Quorvantis))
args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[1]) else default
}
runs <- as.integer(option("runs", "200"))
only <- option("cells", "")
cores <- as.integer(option("cores", "8"))
output <- option("out", "bench/inference.md")
level <- 0.95

pattern <- function(d) rep(c(1, -1, 0.5, -0.5), length.out = d)
truth_of <- function(family, d) {
  b <- pattern(d)
  switch(family,
    binomial = c(-sum(b) / 2, b),
    gaussian = { b <- 0.5 * b / sqrt(d); c(0.5 - sum(b) / 2, b) },
    poisson = { b <- 0.5 * b; c(0.3 - sum(b) / 2, b) },
    multinomial = rbind(c(-sum(b) / 2, b), c(sum(b) / 4, -0.5 * b)))
}

simulate <- function(family, n, d, seed) {
  set.seed(seed)
  x <- matrix(stats::runif(n * d), n, d, dimnames = list(NULL, paste0("x", seq_len(d))))
  truth <- truth_of(family, d)
  xi <- cbind(1, x)
  y <- switch(family,
    binomial = stats::rbinom(n, 1, stats::plogis(drop(xi %*% truth))),
    gaussian = drop(xi %*% truth) + stats::rnorm(n, sd = 0.1),
    poisson = stats::rpois(n, exp(drop(xi %*% truth))),
    multinomial = {
      e <- exp(cbind(0, xi %*% t(truth)))
      u <- stats::runif(n) * rowSums(e)
      factor(1L + (u > e[, 1]) + (u > e[, 1] + e[, 2]), levels = 1:3, labels = c("a", "b", "c"))
    })
  data.frame(y = y, x)
}

# glm()'s (or multinom()'s) estimates and standard errors, in
# coefficient_vector() order
reference <- function(family, data) {
  if (family == "multinomial") {
    invisible(utils::capture.output(m <- nnet::multinom(y ~ ., data, Hess = TRUE, maxit = 500)))
    return(list(coef = c(t(stats::coef(m))), se = sqrt(diag(stats::vcov(m)))))
  }
  g <- stats::glm(y ~ ., family = family, data = data)
  list(coef = stats::coef(g), se = sqrt(diag(stats::vcov(g))))
}

run_cell <- function(cell, runs) {
  fam <- if (cell$family == "multinomial") "multinomial" else cell$family
  one <- function(r) {
    data <- simulate(cell$family, cell$n, cell$d, 1e6 * cell$id + r)
    truth <- c(t(truth_of(cell$family, cell$d)))
    ref <- reference(cell$family, data)
    set.seed(r)
    start <- proc.time()[["elapsed"]]
    fit <- dp_glm(y ~ ., data, family = fam, epsilon = cell$epsilon, delta = 1e-5, inference = TRUE,
                  progress = FALSE)
    ci <- confint(fit, level = level)
    time <- proc.time()[["elapsed"]] - start
    out <- list(covered = ci[, 1] <= truth & truth <= ci[, 2],
                width = (ci[, 2] - ci[, 1]) / (2 * stats::qnorm(1 - (1 - level) / 2) * ref$se),
                time = time, error = c(t(coef(fit))) - truth, glm_error = ref$coef - truth,
                epsilon = fit$privacy$epsilon)
    if (r <= cell$compare) {
      set.seed(r)
      plain <- dp_glm(y ~ ., data, family = fam, epsilon = cell$epsilon, delta = 1e-5, progress = FALSE)
      out$plain_error <- c(t(coef(plain))) - truth
    }
    out
  }
  # the noise for the budget, computed once here, is cached for the forks
  warm <- simulate(cell$family, cell$n, cell$d, 0)
  invisible(dp_glm(y ~ ., warm, family = fam, epsilon = cell$epsilon, delta = 1e-5, inference = TRUE,
                   progress = FALSE))
  invisible(dp_glm(y ~ ., warm, family = fam, epsilon = cell$epsilon, delta = 1e-5, progress = FALSE))
  res <- parallel::mclapply(seq_len(runs), one, mc.cores = cores, mc.preschedule = FALSE)
  failed <- vapply(res, inherits, NA, "try-error")
  if (any(failed)) stop(res[[which(failed)[1]]])
  get <- function(name, rows = seq_len(runs)) do.call(rbind, lapply(res[rows], `[[`, name))
  covered <- colMeans(get("covered"))
  rmse <- function(e) sqrt(mean(e^2))
  compared <- seq_len(min(runs, cell$compare))
  data.frame(family = cell$family, n = cell$n, d = cell$d, epsilon = cell$epsilon,
             coefficients = length(covered), runs = runs, coverage = mean(covered), lowest = min(covered),
             width = mean(get("width")), time = mean(unlist(lapply(res, `[[`, "time"))),
             spent = max(unlist(lapply(res, `[[`, "epsilon"))),
             compared = length(compared) * (cell$compare > 0),
             rmse = rmse(get("error", compared)), glm_rmse = rmse(get("glm_error", compared)),
             plain_rmse = if (cell$compare > 0) rmse(get("plain_error", compared)) else NA_real_)
}

grid <- function(family, n, d, epsilon) expand.grid(family = family, n = n, d = d, epsilon = epsilon,
                                                     stringsAsFactors = FALSE)
others <- c("gaussian", "poisson", "multinomial")
cells <- rbind(
  grid("binomial", c(2000, 5000, 20000), c(3, 20), c(0.5, 1, 8)),
  grid("binomial", 1e5, 3, c(1, 8)),
  grid("binomial", 1e5, 20, 1),
  grid(others, 2000, 3, c(0.5, 1)),
  grid(others, 5000, c(3, 20), c(1, 8)),
  grid(others, 20000, 3, c(0.5, 1, 8)),
  grid(others, 20000, 20, c(1, 8)),
  grid(others, 1e5, 3, 1))
cells$id <- seq_len(nrow(cells))
cells$label <- sprintf("%s n=%d d=%d eps=%g", cells$family, as.integer(cells$n), cells$d, cells$epsilon)
# part 2 on the first 50 data sets of the cells up to 20000 rows
cells$compare <- ifelse(cells$n <= 20000, 50L, 0L)
if (nzchar(only)) cells <- cells[grepl(only, cells$label), , drop = FALSE]

started <- proc.time()[["elapsed"]]
results <- do.call(rbind, lapply(seq_len(nrow(cells)), function(i) {
  t0 <- proc.time()[["elapsed"]]
  row <- run_cell(cells[i, ], runs)
  message(sprintf("%-40s coverage %.3f (lowest %.3f) width %.2f  %.0f s", cells$label[i], row$coverage,
                  row$lowest, row$width, proc.time()[["elapsed"]] - t0))
  row
}))
total <- proc.time()[["elapsed"]] - started

# One fit and its intervals at 1e4 rows and 20 features, alone on one core.
timing <- do.call(rbind, lapply(c("binomial", "multinomial"), function(family) {
  data <- simulate(family, 1e4, 20, 99)
  fam <- if (family == "multinomial") "multinomial" else family
  invisible(dp_glm(y ~ ., data, family = fam, epsilon = 1, delta = 1e-5, inference = TRUE, progress = FALSE))
  seconds <- vapply(1:3, function(r) {
    set.seed(r)
    system.time(confint(dp_glm(y ~ ., data, family = fam, epsilon = 1, delta = 1e-5, inference = TRUE,
                               progress = FALSE)))[["elapsed"]]
  }, 0)
  plain <- vapply(1:3, function(r) {
    set.seed(r)
    system.time(dp_glm(y ~ ., data, family = fam, epsilon = 1, delta = 1e-5, progress = FALSE))[["elapsed"]]
  }, 0)
  data.frame(family = family, with = median(seconds), without = median(plain))
}))
saveRDS(list(results = results, timing = timing, total = total, runs = runs), sub("\\.md$", ".rds", output))

# The report.
target <- results$n >= 5000 & results$epsilon >= 1
meets <- results$coverage >= 0.93 & results$lowest >= 0.90
verdict <- ifelse(!target, "", ifelse(meets, "yes", "**no**"))
fmt <- function(x, d) formatC(x, format = "f", digits = d)
table1 <- c("| family | n | features | epsilon | coefficients | coverage (mean) | coverage (lowest) | target met | width / glm() | seconds |",
            "| --- | --: | --: | --: | --: | --: | --: | :-: | --: | --: |",
            sprintf("| %s | %d | %d | %g | %d | %s | %s | %s | %s | %s |", results$family, as.integer(results$n), results$d,
                    results$epsilon, results$coefficients, fmt(results$coverage, 3), fmt(results$lowest, 3), verdict,
                    fmt(results$width, 2), fmt(results$time, 2)))
cmp <- results[results$compared > 0, ]
table2 <- c("| family | n | features | epsilon | RMSE, inference = FALSE | RMSE, inference = TRUE | ratio | glm() |",
            "| --- | --: | --: | --: | --: | --: | --: | --: |",
            sprintf("| %s | %d | %d | %g | %s | %s | %s | %s |", cmp$family, as.integer(cmp$n), cmp$d, cmp$epsilon,
                    fmt(cmp$plain_rmse, 4), fmt(cmp$rmse, 4), fmt(cmp$rmse / cmp$plain_rmse, 2), fmt(cmp$glm_rmse, 4)))
hits <- results[target, ]
writeLines(c(
  sprintf("Measured %s with Quorvantis %s by `Rscript bench/inference.R` (%d data sets a cell, %d workers, %.0f minutes).",
          format(Sys.Date()), packageVersion("Quorvantis"), runs, cores, total / 60),
  "",
  "## Coverage of the 95% intervals",
  "",
  paste0("Data simulated with known coefficients (see the head of bench/inference.R); each data set fitted by ",
         "`dp_glm(y ~ ., family, epsilon, delta = 1e-5, inference = TRUE)` with the defaults, the intervals by ",
         "`confint()`. Coverage: the share of data sets whose interval holds the true coefficient, averaged over ",
         "the coefficients (mean) and the smallest over them (lowest); with 200 data sets a coefficient's ",
         "coverage has a standard error of about 0.015 at 0.95. Width: the interval's width over glm()'s Wald ",
         "interval (nnet::multinom()'s for the multinomial) on the same data, averaged over coefficients and data ",
         "sets. Seconds: dp_glm() with confint(), per data set, on one of the workers running side by side. ",
         "Target, for n >= 5000 and epsilon >= 1: mean coverage at least 0.93 and lowest at least 0.90."),
  "",
  table1,
  "",
  sprintf("Target cells: %d of %d meet it; mean coverage over them %.3f, lowest coefficient %.3f.",
          sum(meets[target]), sum(target), mean(hits$coverage), min(hits$lowest)),
  "",
  "## Time at 1e4 rows",
  "",
  "One fit of 1e4 rows and 20 features (epsilon 1), alone, the median of three:",
  "",
  "| family | dp_glm(inference = TRUE) and confint(), s | dp_glm() alone, s |",
  "| --- | --: | --: |",
  sprintf("| %s | %s | %s |", timing$family, fmt(timing$with, 2), fmt(timing$without, 2)),
  "",
  "## What the split costs the point estimate",
  "",
  paste0("Root mean squared error of the coefficients against the truth over the first 50 data sets of the ",
         "cells up to 20000 rows: with inference = FALSE (the whole budget spent on training), with ",
         "inference = TRUE (80% on training, then the release, and the coefficients corrected by it), and glm()'s."),
  "",
  table2), output)
cat(readLines(output), sep = "\n")
