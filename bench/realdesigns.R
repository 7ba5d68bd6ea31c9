# dp_glm() on real designs: the features of public data sets as they are
# (scaled to [0, 1] by public bounds), responses simulated from glm()'s fit
# on those rows, so that the truth is known and the design is real.  Needs
# Quorvantis installed, MASS and mlbench.  From the root of the tree:
#   Rscript bench/realdesigns.R               # writes bench/realdesigns.md
#   Rscript bench/realdesigns.R --reps=20     # a quick look (writes to a temporary file)
#   Rscript bench/realdesigns.R --sgd         # also method = "sgd" with inference
#   Rscript bench/realdesigns.R --cores=4
#   Rscript bench/realdesigns.R --designs=epil,quakes   # those designs only (writes to a temporary file)
#
# 1. Coverage: per design and epsilon (1 and 4, delta 1e-6), 200 data
# sets; for each coefficient the share of 95% intervals holding the truth
# among the fits that gave intervals, the median width against glm()'s on
# the same simulated rows, the share of fits whose intervals were withheld
# (flagged by the fit's diagnostic), and the median time of a fit.
# 2. The point estimate without noise (noise_multiplier = 0) on the
# real responses of every logistic, linear and Poisson set of
# bench/fit-data.R and of the designs here: held-out loss against glm()'s,
# over 5 splits of 70% / 30%.
# 3. Speed: a fit with intervals at 1e4 x 20 and a plain fit at 1e5 x 20,
# logistic, epsilon 1, beside glm() on the same rows, one core.
suppressPackageStartupMessages(library(Quorvantis))
args <- commandArgs(trailingOnly = TRUE)
reps_arg <- sub("^--reps=", "", grep("^--reps=", args, value = TRUE))
reps <- if (length(reps_arg)) as.integer(reps_arg) else 200L
cores_arg <- sub("^--cores=", "", grep("^--cores=", args, value = TRUE))
cores <- if (length(cores_arg)) as.integer(cores_arg) else max(1L, parallel::detectCores() - 1L)
with_sgd <- "--sgd" %in% args
only_arg <- sub("^--designs=", "", grep("^--designs=", args, value = TRUE))
only <- if (length(only_arg)) strsplit(only_arg, ",")[[1]]
output <- if (reps < 200L || length(only)) tempfile(fileext = ".md") else "bench/realdesigns.md"
delta <- 1e-6
source("bench/fit-data.R")

## The designs ----------------------------------------------------------------

source("bench/realdesigns-data.R")

family_of <- function(name) switch(name, binomial = binomial(), gaussian = gaussian(), poisson = poisson())

# Public bounds of [0, 1] for the numeric features (already scaled).
unit_bounds <- function(set) {
  v <- setdiff(all.vars(stats::terms(set$formula, data = set$data)), all.vars(set$formula[[2]]))
  v <- v[vapply(v, function(k) is.numeric(set$data[[k]]), NA)]
  stats::setNames(rep(list(c(0, 1)), length(v)), v)
}

simulate_response <- function(set, truth_fit) {
  mu <- stats::fitted(truth_fit)
  n <- length(mu)
  y <- switch(set$family, binomial = stats::rbinom(n, 1, mu), poisson = stats::rpois(n, mu),
              gaussian = mu + stats::rnorm(n, sd = sqrt(summary(truth_fit)$dispersion)))
  d <- set$data
  lhs <- all.vars(set$formula[[2]])
  d[[lhs]] <- if (set$family == "binomial" && is.factor(d[[lhs]])) factor(y, 0:1, levels(d[[lhs]])) else y
  d
}

one_cell <- function(set, epsilon, method, reps) {
  truth_fit <- stats::glm(set$formula, family_of(set$family), set$data)
  truth <- stats::coef(truth_fit)
  bounds <- unit_bounds(set)
  runs <- parallel::mclapply(seq_len(reps), function(r) {
    set.seed(1000 * r + round(10 * epsilon))
    d <- simulate_response(set, truth_fit)
    ref <- suppressWarnings(stats::glm(set$formula, family_of(set$family), d))
    flagged <- FALSE
    time <- system.time(fit <- withCallingHandlers(
      dp_glm(set$formula, d, family = family_of(set$family), epsilon = epsilon, delta = delta, bounds = bounds,
             inference = TRUE, method = method, progress = FALSE),
      quorvantis_inference_warning = function(w) {
        flagged <<- TRUE
        invokeRestart("muffleWarning")
      }))[["elapsed"]]
    ci <- confint(fit)
    ok <- all(is.finite(ci))
    list(covered = if (ok) ci[, 1] <= truth & truth <= ci[, 2] else rep(NA, length(truth)),
         ratio = if (ok) (ci[, 2] - ci[, 1]) / (2 * stats::qnorm(0.975) * sqrt(diag(stats::vcov(ref)))) else NA,
         flagged = flagged || !ok, time = time,
         error = coef(fit) - truth)
  }, mc.cores = cores, mc.set.seed = FALSE)
  covered <- do.call(rbind, lapply(runs, `[[`, "covered"))
  ratios <- unlist(lapply(runs, `[[`, "ratio"))
  errors <- do.call(rbind, lapply(runs, `[[`, "error"))
  list(coverage = colMeans(covered, na.rm = TRUE), flagged = mean(vapply(runs, `[[`, NA, "flagged")),
       width = stats::median(ratios, na.rm = TRUE), time = stats::median(vapply(runs, `[[`, 0, "time")),
       rmse = sqrt(mean(errors^2)), truth = truth)
}

fmt <- function(v, d = 3) ifelse(is.na(v), "", formatC(v, format = "f", digits = d))
out <- c(sprintf("Measured %s with Quorvantis %s by `Rscript bench/realdesigns.R%s` (%d data sets a cell).",
                 format(Sys.Date()), as.character(packageVersion("Quorvantis")),
                 if (with_sgd) " --sgd" else "", reps), "")

## 1. Coverage ---------------------------------------------------------------

ds <- designs()
vs <- validation_designs()
header <- c("| design | n | p | method | epsilon | mean coverage | lowest (coefficient) | flagged | width vs glm() | RMSE | time (s) |",
            "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |")
out <- c(out, "## Coverage of 95% intervals on real designs", "",
         paste0("Responses simulated from glm()'s fit on the real rows; coverage among the fits that gave ",
                "intervals; `flagged` the share whose intervals the fit withheld; `width` the median over ",
                "coefficients and fits of the interval's width over glm()'s on the same rows; time a fit's median."),
         "", "### The designs the diagnostics were tuned on", "", header)
methods <- c("newton", if (with_sgd) "sgd")
all_designs <- c(ds, vs)
if (length(only)) all_designs <- all_designs[names(all_designs) %in% only]
for (name in names(all_designs)) {
  set <- all_designs[[name]]
  if (name == names(vs)[1]) {
    out <- c(out, "", "### Held-out validation designs (not used to set any threshold)", "", header)
  }
  for (method in methods) {
    for (epsilon in c(1, 4)) {
      cell <- one_cell(set, epsilon, method, reps)
      cov <- cell$coverage
      low <- if (all(is.na(cov))) NA else which.min(cov)
      out <- c(out, sprintf("| %s | %d | %d | %s | %g | %s | %s | %s | %s | %s | %s |", name, nrow(set$data),
                            length(cell$truth), method, epsilon,
                            if (all(is.na(cov))) "" else fmt(mean(cov)),
                            if (is.na(low)) "" else sprintf("%s (%s)", fmt(cov[low]), names(cov)[low]),
                            fmt(cell$flagged, 2), fmt(cell$width, 2), fmt(cell$rmse), fmt(cell$time, 3)))
      cat(tail(out, 1), "\n")
    }
  }
}

## 2. Held-out loss without noise -------------------------------------------

loss_of <- function(family, eta, y) {
  mean(switch(family,
    binomial = pmax(eta, 0) + log1p(exp(-abs(eta))) - y * eta,
    gaussian = (y - eta)^2 / 2,
    poisson = exp(eta) - y - ifelse(y > 0, y * (eta - log(y)), 0)))
}
response_values <- function(set, d) {
  y <- stats::model.response(stats::model.frame(set$formula, d))
  if (is.factor(y)) as.integer(y == levels(y)[2]) else as.double(y)
}
real_sets <- c(Filter(function(s) s$family != "multinomial", data_sets()), ds[c("letters_A", "Satellite_counts")], vs)
if (length(only)) real_sets <- real_sets[names(real_sets) %in% only]
out <- c(out, "", "## Held-out loss without noise, real responses", "",
         paste0("noise_multiplier = 0; 5 splits, 70% to fit, 30% held out; the mean held-out loss (log loss, ",
                "half squared error, half Poisson deviance per row) over glm()'s on the same split, less 1."), "",
         "| set | family | n | newton | sgd |", "| --- | --- | --- | --- | --- |")
for (name in names(real_sets)) {
  set <- real_sets[[name]]
  bounds <- unit_bounds(set)
  got <- parallel::mclapply(1:5, function(k) {
    set.seed(k)
    train <- sample(nrow(set$data), round(0.7 * nrow(set$data)))
    a <- set$data[train, ]
    b <- set$data[-train, ]
    yb <- response_values(set, b)
    ref <- suppressWarnings(stats::glm(set$formula, family_of(set$family), a))
    base <- loss_of(set$family, stats::predict(ref, b), yb)
    each <- vapply(c("newton", "sgd"), function(m) {
      fit <- dp_glm(set$formula, a, family = family_of(set$family), delta = delta, noise_multiplier = 0,
                    bounds = bounds, method = m, progress = FALSE)
      loss_of(set$family, stats::predict(fit, b, type = "link"), yb)
    }, 0)
    each / base - 1
  }, mc.cores = cores)
  m <- rowMeans(do.call(cbind, got))
  out <- c(out, sprintf("| %s | %s | %d | %+.2f%% | %+.2f%% |", name, set$family, nrow(set$data),
                        100 * m[["newton"]], 100 * m[["sgd"]]))
  cat(tail(out, 1), "\n")
}

## 3. Speed ----------------------------------------------------------------

timed <- function(expr) {
  e <- substitute(expr)
  f <- parent.frame()
  stats::median(vapply(1:3, function(i) system.time(eval(e, f))[["elapsed"]], 0))
}
set.seed(3)
speed <- function(n, p) {
  x <- matrix(stats::runif(n * p), n)
  d <- data.frame(x)
  d$y <- stats::rbinom(n, 1, stats::plogis(drop(x %*% stats::rnorm(p)) - 0.5))
  list(d = d, bounds = stats::setNames(rep(list(c(0, 1)), p), names(d)[1:p]))
}
s4 <- speed(1e4, 20)
s5 <- speed(1e5, 20)
t_inf <- timed(dp_glm(y ~ ., s4$d, epsilon = 1, delta = delta, bounds = s4$bounds, inference = TRUE, method = "newton"))
t_plain <- timed(dp_glm(y ~ ., s5$d, epsilon = 1, delta = delta, bounds = s5$bounds, method = "newton"))
t_glm <- timed(stats::glm(y ~ ., binomial(), s5$d))
t_sgd <- timed(dp_glm(y ~ ., s5$d, epsilon = 1, delta = delta, bounds = s5$bounds, method = "sgd", progress = FALSE))
out <- c(out, "", "## Speed (one core, median of 3)", "",
         "| fit | time (s) |", "| --- | --- |",
         sprintf("| newton with intervals, 1e4 x 20, logistic, epsilon 1 | %.3f |", t_inf),
         sprintf("| newton, 1e5 x 20, logistic, epsilon 1 | %.3f |", t_plain),
         sprintf("| glm(), the same 1e5 x 20 rows | %.3f |", t_glm),
         sprintf("| sgd (the defaults), the same 1e5 x 20 rows | %.3f |", t_sgd),
         "",
         paste0("A Newton fit makes one pass over the rows for the warm start and one per step ",
                "(6 logistic, 8 Poisson, 4 linear by default), each pass a few products of the n x p ",
                "matrix: the clipped score and one or two weighted Gram matrices."))
writeLines(out, output)
cat("written to", output, "\n")
