# How dp_glm()'s defaults were chosen, and how fast and how close to glm()
# a large fit is.  Needs Quorvantis installed.  From the root of the tree:
#   Rscript bench/fit.R            # both parts, writes bench/fit.md (a few minutes on 14 cores)
#   Rscript bench/fit.R --speed    # the timed fit only
#   Rscript bench/fit.R --cores 2  # part 1 on 2 cores (default: all but one)
#
# Part 1, the defaults.  Simulated logistic, linear and Poisson models with
# 5 and 20 features uniform on [0, 1], at 500, 5000 and 50000 training rows
# and epsilon 0.3, 1 and 3 (delta 1e-5), 2 runs each.  A setting's score in
# one cell is the excess held-out loss over glm()'s fit on the same rows
# (log loss, half squared error, half the Poisson deviance), as a fraction
# of glm()'s loss, capped at 1.  The defaults are compared with settings
# that change one or two of them.  They were found by earlier, wider runs of
# this script over the optimiser, learning rate, epochs, batch rule and
# bound, and checked on the 1e5-row fit below, which needs few steps per
# epoch to stay fast and a bound that grows with the columns to stay close
# to glm() (at bound 1 its coefficients were 0.3 to 0.9 away on average).
#
# Part 2, the large fit: 1e5 rows and 20 features, logistic, epsilon 1,
# delta 1e-5, the defaults, on one core, against glm() on the same rows.
suppressPackageStartupMessages(library(Quorvantis))
args <- commandArgs(trailingOnly = TRUE)
cores <- if ("--cores" %in% args) as.integer(args[match("--cores", args) + 1L]) else max(1L, parallel::detectCores() - 1L)
out <- c(sprintf("Measured %s with Quorvantis %s by `Rscript bench/fit.R`.", format(Sys.Date()),
                 packageVersion("Quorvantis")), "")

simulate <- function(family, n, d, seed) {
  set.seed(seed)
  beta <- stats::runif(d, -2, 2)
  x <- matrix(stats::runif(2 * n * d), 2 * n, d, dimnames = list(NULL, paste0("x", seq_len(d))))
  eta <- drop((x - 0.5) %*% beta)
  y <- switch(family,
    binomial = stats::rbinom(2 * n, 1, stats::plogis(eta)),
    gaussian = 0.5 + eta / (2 * sqrt(d)) + stats::rnorm(2 * n, sd = 0.1),
    poisson = stats::rpois(2 * n, exp(0.5 + eta / 2)))
  data <- data.frame(y = y, x)
  list(train = data[seq_len(n), ], test = data[n + seq_len(n), ])
}

# Held-out loss of coefficients b, per row.
loss <- function(family, b, test) {
  x <- cbind(1, as.matrix(test[-1]))
  eta <- drop(x %*% b)
  y <- test$y
  mean(switch(family,
    binomial = log1p(exp(eta)) - y * eta,
    gaussian = (y - eta)^2 / 2,
    poisson = exp(eta) - y - ifelse(y > 0, y * (eta - log(y)), 0)))
}

if (!("--speed" %in% args)) {
  families <- c("binomial", "gaussian", "poisson")
  sizes <- c(500, 5000, 50000)
  budgets <- c(0.3, 1, 3)
  runs <- 2
  tasks <- expand.grid(family = families, n = sizes, d = c(5, 20), run = seq_len(runs),
                       stringsAsFactors = FALSE)
  tasks$data <- lapply(seq_len(nrow(tasks)), function(i) simulate(tasks$family[i], tasks$n[i], tasks$d[i], i))
  tasks$glm_loss <- vapply(seq_len(nrow(tasks)), function(i) {
    g <- stats::glm(y ~ ., family = tasks$family[i], data = tasks$data[[i]]$train)
    loss(tasks$family[i], stats::coef(g), tasks$data[[i]]$test)
  }, 0)
  # batch rules: an expected batch size, 10% of n (at least 64), or 10% of n
  # kept within 64 to 256 rows (the default)
  rate_of <- function(batch, n) {
    switch(batch, "10%" = min(1, max(0.1, 64 / n)), "10% in [64, 256]" = min(1, min(256, max(64, 0.1 * n)) / n),
           min(1, as.numeric(batch) / n))
  }
  # bound rules: a number, a multiple of sqrt(columns) (negative codes), or
  # 0 for the default (0.5 sqrt(p), linear 0.1 sqrt(p))
  bound_of <- function(rule, p, family) {
    if (rule > 0) rule else if (rule < 0) -rule * sqrt(p) else Quorvantis:::default_bound(p, family)
  }
  bound_label <- function(rule) {
    ifelse(rule > 0, format(rule), ifelse(rule < 0, sprintf("%g sqrt(p)", -rule), "default"))
  }

  # noise multipliers for every (epsilon, steps, rate) needed, computed once
  noise_for <- function(settings) {
    keys <- unique(do.call(rbind, lapply(seq_len(nrow(settings)), function(s) {
      do.call(rbind, lapply(sizes, function(n) {
        q <- rate_of(settings$batch[s], n)
        data.frame(eps = budgets, steps = ceiling(settings$epochs[s] / q), q = q)
      }))
    })))
    keys$z <- unlist(parallel::mclapply(seq_len(nrow(keys)), function(k) {
      noise_multiplier(keys$eps[k], 1e-5, keys$steps[k], keys$q[k])
    }, mc.cores = cores))
    keys
  }

  score <- function(settings) {
    z <- noise_for(settings)
    jobs <- expand.grid(s = seq_len(nrow(settings)), t = seq_len(nrow(tasks)), e = seq_along(budgets))
    excess <- (parallel::mclapply(seq_len(nrow(jobs)), function(j) tryCatch({
      s <- settings[jobs$s[j], ]
      task <- tasks[jobs$t[j], ]
      q <- rate_of(s$batch, task$n)
      steps <- ceiling(s$epochs / q)
      zz <- z$z[z$eps == budgets[jobs$e[j]] & z$steps == steps & z$q == q]
      set.seed(j)
      fit <- dp_glm(y ~ ., task$data[[1]]$train, family = task$family, delta = 1e-5,
                    noise_multiplier = zz, max_norm = bound_of(s$bound, task$d + 1, task$family),
                    sample_rate = q, steps = steps, optimizer = s$optimizer,
                    learning_rate = s$learning_rate, progress = FALSE)
      (loss(task$family, coef(fit), task$data[[1]]$test) - task$glm_loss) / task$glm_loss
    }, error = function(e) stop(conditionMessage(e), " in job ", j)), mc.cores = cores))
    failed <- vapply(excess, inherits, NA, "try-error")
    if (any(failed)) stop(excess[[which(failed)[1]]])
    excess <- unlist(excess)
    cell <- stats::aggregate(excess, list(s = jobs$s, family = tasks$family[jobs$t], d = tasks$d[jobs$t],
                                          n = tasks$n[jobs$t], e = jobs$e), mean)
    # a fit more than twice glm()'s loss (or diverged) counts as 1
    capped <- ifelse(is.finite(cell$x), pmin(cell$x, 1), 1)
    settings$mean <- as.vector(tapply(capped, cell$s, mean))
    settings$median <- as.vector(tapply(capped, cell$s, stats::median))
    settings$failed <- as.vector(tapply(capped >= 1, cell$s, sum))
    for (f in families) settings[[f]] <- as.vector(tapply(capped[cell$family == f], cell$s[cell$family == f], mean))
    attr(settings, "cells") <- cell
    settings
  }

  table_of <- function(r) {
    r <- r[order(r$mean), ]
    c("| optimizer | learning rate | epochs | batch | bound | mean | median | failed | logistic | linear | Poisson |",
      "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |",
      sprintf("| %s | %g | %g | %s | %s | %.3f | %.3f | %d | %.3f | %.3f | %.3f |", r$optimizer, r$learning_rate,
              r$epochs, r$batch, bound_label(r$bound), r$mean, r$median, r$failed,
              r$binomial, r$gaussian, r$poisson))
  }

  base <- data.frame(optimizer = "adam", learning_rate = 0.1, epochs = 10, batch = "10% in [64, 256]",
                     bound = 0, stringsAsFactors = FALSE)
  vary <- function(...) {
    changes <- expand.grid(..., stringsAsFactors = FALSE)
    do.call(rbind, lapply(seq_len(nrow(changes)), function(i) {
      row <- base
      row[names(changes)] <- changes[i, , drop = FALSE]
      row
    }))
  }
  stage1 <- unique(rbind(
    vary(learning_rate = c(0.03, 0.1, 0.3), epochs = c(5, 10, 20)),
    vary(batch = c("64", "256", "10%", "10% in [64, 256]"), bound = c(0, 0.3, 1, -0.1, -0.5, -1)),
    vary(optimizer = "momentum", learning_rate = c(0.1, 0.3, 1)),
    vary(optimizer = "sgd", learning_rate = c(1, 3, 10))))
  t1 <- system.time(r1 <- score(stage1))[["elapsed"]]
  out <- c(out, "## Defaults",
           "",
           "Excess held-out loss over glm()'s, as a fraction of glm()'s loss (log loss, half squared error,",
           "half the Poisson deviance), capped at 1 (a fit with twice glm()'s loss, or one that diverged, counts as 1):",
           "mean, median and the number of cells at the cap, over 54 cells (logistic, linear and Poisson;",
           "500, 5000 and 50000 rows; 5 and 20 features uniform on [0, 1]; epsilon 0.3, 1 and 3 at",
           "delta 1e-5), each cell the mean of 2 runs; the last three columns are the means per family.",
           "The batch is the expected batch size (the sampling rate times n): a number of rows, 10% of n",
           "(at least 64), or 10% of n kept within 64 to 256 rows. The bound is a number or a multiple of the",
           "square root of the model matrix's columns p, or the default: 0.5 sqrt(p), 0.1 sqrt(p) for the",
           "linear model. Iterates averaged over the second half. Settings: the default (adam, 0.1, 10",
           "epochs, 10% in [64, 256], default bound) and the default with one or two of them changed.",
           "", sprintf("%d settings (%.0f s on %d cores), by the mean:", nrow(stage1), t1, cores), "",
           table_of(r1), "")
}

# Part 2: 1e5 x 20 logistic with the defaults, one core.
options(Quorvantis.threads = 1)
set.seed(20)
n <- 1e5
d <- 20
x <- matrix(stats::runif(n * d), n, d, dimnames = list(NULL, paste0("x", seq_len(d))))
beta <- stats::runif(d, -2, 2)
big <- data.frame(y = stats::rbinom(n, 1, stats::plogis(drop((x - 0.5) %*% beta))), x)
reference <- stats::coef(stats::glm(y ~ ., binomial, big))
times <- numeric(5)
gaps <- numeric(5)
for (r in seq_along(times)) {
  # a fresh calibration each time: the session keeps noise multipliers
  rm(list = ls(Quorvantis:::calibration_cache), envir = Quorvantis:::calibration_cache)
  set.seed(r)
  times[r] <- system.time(fit <- dp_glm(y ~ ., big, epsilon = 1, delta = 1e-5, progress = FALSE))[["elapsed"]]
  gaps[r] <- mean(abs(coef(fit) - reference))
}
glm_time <- system.time(stats::glm(y ~ ., binomial, big))[["elapsed"]]
out <- c(out, "## A large fit",
         "",
         "Logistic, 1e5 rows, 20 features uniform on [0, 1], epsilon 1, delta 1e-5, the defaults",
         sprintf("(%d steps, noise multiplier %.3f), one thread; 5 runs.", fit$privacy$steps, fit$privacy$noise_multiplier),
         "",
         "| | median time (s) | max time (s) | mean abs difference from glm()'s coefficients (mean of runs) |",
         "| --- | --- | --- | --- |",
         sprintf("| dp_glm() | %.2f | %.2f | %.3f (max %.3f) |", stats::median(times), max(times), mean(gaps), max(gaps)),
         sprintf("| glm() | %.2f | | |", glm_time))
if (!("--speed" %in% args)) writeLines(out, "bench/fit.md")
cat(out, sep = "\n")
