# Coverage of dp_glm(inference = TRUE)'s intervals, and what the release
# costs the point estimate.  Needs Quorvantis installed.  From the root of
# the tree:
#   Rscript bench/inference.R                 # the whole table, writes bench/inference.md
#   Rscript bench/inference.R --runs=50       # fewer data sets per cell (a quick look)
#   Rscript bench/inference.R --cells=binomial # only the cells whose label matches; the rest keep their saved results
#   Rscript bench/inference.R --report        # bench/inference.md again from the saved results
#   Rscript bench/inference.R --again         # the target cells that missed, on fresh data sets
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
    data <- simulate(cell$family, cell$n, cell$d, 1e6 * (cell$id + cell$offset) + r)
    truth <- c(t(truth_of(cell$family, cell$d)))
    ref <- reference(cell$family, data)
    set.seed(r + cell$offset)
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
      set.seed(r + cell$offset)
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
# data and noise seeds are shifted by `offset` for a run again
cells$offset <- 0L
cell_label <- function(r) sprintf("%s n=%d d=%d eps=%g", r$family, as.integer(r$n), r$d, r$epsilon)
cells$label <- cell_label(cells)
# part 2 on the first 50 data sets of the cells up to 20000 rows
cells$compare <- ifelse(cells$n <= 20000, 50L, 0L)
all_cells <- cells
if (nzchar(only)) cells <- cells[grepl(only, cells$label), , drop = FALSE]

# The report.
write_report <- function(saved, output) {
  results <- saved$results
  timing <- saved$timing
  partial <- !is.null(saved$only) && nzchar(saved$only)
  fmt <- function(x, d) formatC(x, format = "f", digits = d)
  target <- results$n >= 5000 & results$epsilon >= 1
  meets <- results$coverage >= 0.93 & results$lowest >= 0.90
  verdict <- ifelse(!target, "", ifelse(meets, "yes", "**no**"))
  table1 <- c("| family | n | features | epsilon | coefficients | coverage (mean) | coverage (lowest) | target met | width / glm() | seconds |",
              "| --- | --: | --: | --: | --: | --: | --: | :-: | --: | --: |",
              sprintf("| %s | %d | %d | %g | %d | %s | %s | %s | %s | %s |", results$family, as.integer(results$n),
                      results$d, results$epsilon, results$coefficients, fmt(results$coverage, 3),
                      fmt(results$lowest, 3), verdict, fmt(results$width, 2), fmt(results$time, 2)))
  hits <- results[target, ]
  misses <- results[target & !meets, ]
  outside <- results[!target, ]
  again <- saved$again
  miss_lines <- if (nrow(misses)) {
    vapply(seq_len(nrow(misses)), function(i) {
      m <- misses[i, ]
      line <- sprintf("* %s, n = %d, %d features, epsilon %g: coverage %s on average, %s for the lowest coefficient.",
                      m$family, as.integer(m$n), m$d, m$epsilon, fmt(m$coverage, 3), fmt(m$lowest, 3))
      hit <- if (!is.null(again)) again[again$family == m$family & again$n == m$n & again$d == m$d &
                                          again$epsilon == m$epsilon, ]
      if (!is.null(hit) && nrow(hit)) {
        line <- paste(line, sprintf(paste0("Run again on %d fresh data sets (other data and noise seeds): %s ",
                                           "on average, %s for the lowest coefficient."),
                                    hit$runs[1], fmt(hit$coverage[1], 3), fmt(hit$lowest[1], 3)))
      }
      line
    }, "")
  } else "* none."
  # widths against epsilon, for each family, size and width
  narrow <- do.call(rbind, lapply(split(results, list(results$family, results$n, results$d), drop = TRUE), function(g) {
    if (nrow(g) < 2) return(NULL)
    g <- g[order(g$epsilon), ]
    data.frame(cell = sprintf("%s, n = %d, %d features", g$family[1], as.integer(g$n[1]), g$d[1]),
               widths = paste(sprintf("%s at %g", fmt(g$width, 2), g$epsilon), collapse = ", "),
               falls = all(diff(g$width) < 0))
  }))
  cmp <- results[results$compared > 0, ]
  ratio <- cmp$rmse / cmp$plain_rmse
  table2 <- c("| family | n | features | epsilon | RMSE, inference = FALSE | RMSE, inference = TRUE | ratio | glm() |",
              "| --- | --: | --: | --: | --: | --: | --: | --: |",
              sprintf("| %s | %d | %d | %g | %s | %s | %s | %s |", cmp$family, as.integer(cmp$n), cmp$d, cmp$epsilon,
                      fmt(cmp$plain_rmse, 4), fmt(cmp$rmse, 4), fmt(ratio, 2), fmt(cmp$glm_rmse, 4)))
  worse <- cmp[ratio > 1, ]
  better <- cmp[ratio < 1, ]
  by_family <- tapply(ratio, cmp$family, function(r) sprintf("%s to %s", fmt(min(r), 2), fmt(max(r), 2)))
  writeLines(c(
    sprintf("Measured %s with Quorvantis %s by `Rscript bench/inference.R%s` (%d data sets a cell, %s workers, %.0f minutes%s).",
            format(Sys.Date()), packageVersion("Quorvantis"), if (partial) sprintf(" --cells=%s", saved$only) else "",
            saved$runs, if (is.null(saved$cores)) "8" else format(saved$cores), saved$total / 60,
            if (partial) "; the other cells kept from the runs before it" else ""),
    "",
    "## Coverage of the 95% intervals",
    "",
    paste0("Data simulated with known coefficients (see the head of bench/inference.R); each data set fitted by ",
           "`dp_glm(y ~ ., family, epsilon, delta = 1e-5, inference = TRUE)` with the defaults, the intervals by ",
           "`confint()`. Coverage: the share of data sets whose interval holds the true coefficient, averaged over ",
           "the coefficients (mean) and the smallest over them (lowest); with 200 data sets a coefficient's ",
           "coverage has a standard error of about 0.015 at 0.95, so the lowest of 21 coefficients falls near 0.92 ",
           "by chance alone. Width: the interval's width over glm()'s Wald interval (nnet::multinom()'s for the ",
           "multinomial) on the same data, averaged over coefficients and data sets. Seconds: dp_glm() with ",
           "confint(), per data set, on one of the workers running side by side. Target, for n >= 5000 and ",
           "epsilon >= 1: mean coverage at least 0.93 and lowest at least 0.90."),
    "",
    table1,
    "",
    sprintf(paste0("**Headline.** %d of the %d target cells meet the target; over them the mean coverage is %s ",
                   "(%s to %s by cell) and the lowest coefficient's %s. Their widths are %s to %s times glm()'s ",
                   "(median %s). Outside the target (n = 2000 or epsilon = 0.5) the mean coverage is %s to %s ",
                   "by cell and the lowest coefficient's %s, at widths up to %s times glm()'s."),
            sum(meets[target]), sum(target), fmt(mean(hits$coverage), 3), fmt(min(hits$coverage), 3),
            fmt(max(hits$coverage), 3), fmt(min(hits$lowest), 3), fmt(min(hits$width), 2), fmt(max(hits$width), 2),
            fmt(stats::median(hits$width), 2), fmt(min(outside$coverage), 3), fmt(max(outside$coverage), 3),
            fmt(min(outside$lowest), 3), fmt(max(outside$width), 2)),
    "",
    "Target cells that miss:",
    "",
    miss_lines,
    "",
    paste0("Where the intervals are too wide (20 features at 5000 rows and below, the linear model's meat, the ",
           "multinomial's 42 coefficients) the releases' noise is as large as the weakest directions of the ",
           "bread and the meat: the floor on their eigenvalues and the inverse of a noisy matrix both err wide, ",
           "and the simulated optimiser, run on the noisy curvature, spreads more than the training does. ",
           "No cell here has intervals clearly too narrow. Where they would be, the estimate carries a bias ",
           "they do not count: the training stopped short of the optimum along a weak direction (too few ",
           "steps for the rows and columns), which the simulation on the quadratic sees only in part; see ",
           "?dp_glm_inference."),
    "",
    "Widths by epsilon, in the cells run at more than one budget (the intervals narrow as epsilon grows in",
    sprintf("%d of %d):", sum(narrow$falls), nrow(narrow)),
    "",
    sprintf("* %s: %s%s", narrow$cell, narrow$widths, ifelse(narrow$falls, "", " (not falling)")),
    "",
    "## Time at 1e4 rows",
    "",
    "One fit of 1e4 rows and 20 features (epsilon 1), alone, the median of three:",
    "",
    "| family | dp_glm(inference = TRUE) and confint(), s | dp_glm() alone, s |",
    "| --- | --: | --: |",
    sprintf("| %s | %s | %s |", timing$family, fmt(timing$with, 2), fmt(timing$without, 2)),
    "",
    "## What the split costs the point estimate, and the default",
    "",
    paste0("Root mean squared error of the coefficients against the truth over the first 50 data sets of the ",
           "cells up to 20000 rows: with inference = FALSE (the whole budget spent on training), with ",
           "inference = TRUE (80% on training, then the releases, and the coefficients corrected by them), and ",
           "glm()'s."),
    "",
    table2,
    "",
    sprintf(paste0("The ratio runs, by family, %s. It is above 1 in %d of %d cells, by up to %s%% (a fit ",
                   "with inference trains on 80%% of the budget, and on the model matrix's own basis, where the ",
                   "fit without trains on the centred basis, which clips fewer rows and converges sooner, and for ",
                   "the logistic and multinomial models at the typical norm of a centred row rather than ",
                   "0.5 sqrt(p), which adds less noise where there are many features; see ?dp_glm. The correction ",
                   "of the clipping bias makes up for that only where the bias is large), ",
                   "and below 1 in %d, by up to %s%% (Poisson and multinomial fits, whose clipping at the ",
                   "default bound biases them by more than their noise)."),
            paste(sprintf("%s %s", names(by_family), by_family), collapse = ", "), nrow(worse), nrow(cmp),
            fmt(100 * (max(ratio) - 1), 0), nrow(better), fmt(100 * (1 - min(ratio)), 0)),
    "",
    sprintf(paste0("**The default is `inference = FALSE`.** The split costs up to %s%% of the error, and ",
                   "most where the correction has little to correct, the releases and their simulation add to ",
                   "the time (the table above), and the correction rests on the model being right, which the ",
                   "training alone does not need. Intervals are asked for with `inference = TRUE`, which then ",
                   "also removes the clipping bias measured here."), fmt(100 * (max(ratio) - 1), 0))), output)
}

saved_file <- sub("\\.md$", ".rds", output)
if ("--report" %in% args) {
  write_report(readRDS(saved_file), output)
  cat(readLines(output), sep = "\n")
  quit(save = "no")
}
if ("--again" %in% args) {
  saved <- readRDS(saved_file)
  r <- saved$results
  missed <- r$n >= 5000 & r$epsilon >= 1 & !(r$coverage >= 0.93 & r$lowest >= 0.90)
  todo <- merge(cells, r[missed, c("family", "n", "d", "epsilon")])
  todo$offset <- 1000L
  todo$compare <- 0L
  saved$again <- do.call(rbind, lapply(seq_len(nrow(todo)), function(i) run_cell(todo[i, ], runs)))
  saveRDS(saved, saved_file)
  write_report(saved, output)
  cat(readLines(output), sep = "\n")
  quit(save = "no")
}

started <- proc.time()[["elapsed"]]
results <- do.call(rbind, lapply(seq_len(nrow(cells)), function(i) {
  t0 <- proc.time()[["elapsed"]]
  row <- run_cell(cells[i, ], runs)
  message(sprintf("%-40s coverage %.3f (lowest %.3f) width %.2f  %.0f s", cells$label[i], row$coverage,
                  row$lowest, row$width, proc.time()[["elapsed"]] - t0))
  row
}))
total <- proc.time()[["elapsed"]] - started
# with --cells, the other cells keep their saved results
if (nzchar(only) && file.exists(saved_file)) {
  saved <- readRDS(saved_file)$results
  results <- rbind(saved[!grepl(only, cell_label(saved)), , drop = FALSE], results)
  results <- results[order(match(cell_label(results), all_cells$label)), ]
  rownames(results) <- NULL
}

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
saveRDS(list(results = results, timing = timing, total = total, runs = runs, cores = cores, only = only), saved_file)

write_report(readRDS(saved_file), output)
cat(readLines(output), sep = "\n")
