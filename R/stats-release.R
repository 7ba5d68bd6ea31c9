#' Private statistics: the release and its methods
#'
#' Every `dp_*()` statistic ([dp_mean()], [dp_quantile()], [dp_table()] ...)
#' returns an object of class `"dp_release"`. Print it for a summary in the
#' manner of [t.test()]: the estimates, their intervals, the mechanism and
#' the privacy. [as.numeric()] and [coef()] give the estimates, [confint()]
#' the intervals, and `generics::tidy()` a data frame with one row per
#' estimate.
#'
#' The object is a list of what was released and of the public settings:
#' `statistic`, `estimate` (named by group, probability or cell),
#' `accuracy` (the noise-only half-width at `level`, see [dp_accuracy()]),
#' `std.error` (noise and sampling together, used by [confint()]; `NA` where
#' no interval is given), `mechanism`, `noise_scale` (the standard deviation
#' of the noise added to each released quantity, or for quantiles the
#' exponential mechanism's rate in ranks), `level`, `bounds` and `privacy`
#' (`epsilon`, `delta`, `neighbours`, `secure`). Each is computed from the
#' released numbers and the settings alone, so the object holds nothing of
#' the data beyond the release, and neighbouring data sets give objects of
#' the same shape.
#'
#' `confint()` gives `estimate -/+ qnorm((1 + level) / 2) * std.error`,
#' limited to the range the statistic can take (see each function for what
#' `std.error` counts); for a count, sum or cell released with Laplace noise,
#' whose interval counts the noise alone, the Laplace quantile is used
#' instead, `std.error / sqrt(2) * log(1 / (1 - level))`. For a mean or a
#' variance, whose standard error adds an estimated sampling variance to the
#' noise's, the multiplier of `std.error` is the one whose coverage is
#' `level` when the noise has its own law (the Laplace terms taken as one
#' Laplace variable matched in variance and fourth cumulant, the rest as
#' normal) and the estimated sampling variance is off by a normal error of
#' the standard deviation its noise gives (the delta method); the element
#' `spread_error` holds those shares, relative to `std.error^2`. The
#' coverage is an integral over the exponential scale of the Laplace
#' variable and over that error, by Gauss--Laguerre and Gauss--Hermite rules
#' (Golub and Welsch 1969).
#'
#' @param x,object A `"dp_release"`.
#' @param parm Names or indices of the estimates; all by default.
#' @param level The confidence level, a single number in (0, 1).
#' @param digits Significant digits to print.
#' @param conf.int,conf.level For `tidy()`: `TRUE` for the columns
#'   `conf.low` and `conf.high`, at `conf.level`.
#' @param ... Not used: an argument given there is an error.
#' @return `print()` returns `x` invisibly; `format()` a character vector of
#'   lines; `coef()` and `as.numeric()` the estimates (named, and unnamed);
#'   `confint()` a matrix with one row per estimate; `tidy()` a data frame.
#' @seealso [dp_mean()], [dp_quantile()], [dp_table()], [dp_accuracy()]
#' @examples
#' set.seed(1)
#' r <- dp_mean(100 * rbeta(1000, 2, 5), bounds = c(0, 100), epsilon = 1)
#' r
#' coef(r)
#' confint(r, level = 0.9)
#' if (requireNamespace("generics", quietly = TRUE)) generics::tidy(r, conf.int = TRUE)
#' @name dp_release
NULL

new_release <- function(statistic, estimate, accuracy, std_error, mechanism, noise_scale, settings, bounds = NULL,
                        range = c(-Inf, Inf), note = NULL, noise_only = FALSE, spread_error = NULL) {
  structure(list(statistic = statistic, estimate = estimate, accuracy = stats::setNames(rep_len(accuracy, length(estimate)), names(estimate)),
                 std.error = stats::setNames(rep_len(std_error, length(estimate)), names(estimate)), mechanism = mechanism,
                 noise_scale = noise_scale, level = settings$level, bounds = bounds, range = range,
                 privacy = list(epsilon = settings$epsilon, delta = settings$delta,
                                neighbours = settings$neighbours, secure = settings$secure),
                 note = note, noise_only = noise_only,
                 spread_error = spread_error),
            class = "dp_release")
}

release_parm <- function(object, parm) {
  all <- names(object$estimate)
  if (missing(parm) || is.null(parm)) return(seq_along(object$estimate))
  if (is.numeric(parm) && all(parm %in% seq_along(all))) return(parm)
  if (is.character(parm) && all(parm %in% all)) return(match(parm, all))
  arg_error("parm", sprintf("names or indices of the estimates (%s)", paste(all, collapse = ", ")), parm)
}

#' @rdname dp_release
#' @export
confint.dp_release <- function(object, parm, level = 0.95, ...) {
  check_release_dots(match.call(expand.dots = FALSE)$..., "confint()")
  check_number(level, "level", "a single number in (0, 1)", function(v) v > 0 && v < 1)
  i <- release_parm(object, parm)
  if (!is.null(object$interval)) {
    # released endpoints, built for the release's own level only
    out <- if (isTRUE(all.equal(level, object$level))) object$interval[i, , drop = FALSE] else
      matrix(NA_real_, length(i), 2)
    a <- (1 - level) / 2
    dimnames(out) <- list(names(object$estimate)[i], sprintf("%s %%", format(100 * c(a, 1 - a), trim = TRUE, digits = 3)))
    return(out)
  }
  # a single Laplace value's interval is its own quantile, not the normal's
  half <- if (isTRUE(object$noise_only) && object$privacy$delta == 0) {
    object$std.error[i] / sqrt(2) * log(1 / (1 - level))
  } else if (!is.null(object$spread_error)) {
    e <- object$spread_error
    calibrated_quantile(level, e$sd[i], e$floor[i], e$laplace[i]) * object$std.error[i]
  } else stats::qnorm((1 + level) / 2) * object$std.error[i]
  est <- object$estimate[i]
  lo <- pmax(est - half, object$range[1])
  hi <- pmin(est + half, object$range[2])
  a <- (1 - level) / 2
  out <- cbind(lo, hi)
  dimnames(out) <- list(names(est), sprintf("%s %%", format(100 * c(a, 1 - a), trim = TRUE, digits = 3)))
  out
}

# The multiplier of a standard error whose square V is the noise's known
# variance (`floor`, relative to V) plus a sampling variance estimated from
# noisy sums, that estimate off by a normal error of sd `sd` (relative to
# V).  Of the noise, a share `laplace` of V is taken as one Laplace
# variable and the rest as normal: the sum of several Laplace variables of
# variances v_j matched in its fourth cumulant by one of variance
# sqrt(sum v_j^2).  c is the multiplier whose coverage, averaged over the
# noise's law and over the estimate's error (at the estimate, V' kept above
# the floor as the estimate is), is `level`.  A Laplace variable is a
# normal one whose variance is scaled by an exponential variable, so the
# coverage is a double integral of 2 pnorm(c / sqrt(variance)) - 1, taken by
# Gauss-Laguerre and Gauss-Hermite rules.
calibrated_quantile <- function(level, sd, floor, laplace) {
  z <- stats::qnorm((1 + level) / 2)
  if (!length(sd)) return(numeric(0))
  gh <- gauss_rule("hermite")
  gl <- gauss_rule("laguerre")
  m <- length(sd)
  # variance given node (hermite k, laguerre l), relative to V: one row per estimate
  sampling <- pmax(1 - floor + outer(sd, gh$nodes), 0)
  variance <- sampling[, rep(seq_along(gh$nodes), each = length(gl$nodes)), drop = FALSE] +
    outer(laplace, rep(gl$nodes, length(gh$nodes))) + (floor - laplace)
  weight <- rep(gh$weights, each = length(gl$nodes)) * rep(gl$weights, length(gh$nodes))
  root <- sqrt(pmax(variance, 1e-300))
  # the coverage is increasing and concave in c: Newton's steps from any
  # start reach the root from below, at once quadratically
  c <- rep(z, m)
  for (k in seq_len(8)) {
    u <- c / root
    step <- drop((2 * stats::pnorm(u) - 1) %*% weight - level) / drop((2 * stats::dnorm(u) / root) %*% weight)
    c <- pmax(c - step, c / 4)
  }
  ifelse(is.finite(sd) & is.finite(laplace), c, NA_real_)
}

# Gauss rules for the standard normal ("hermite") and the unit exponential
# ("laguerre") laws (Golub and Welsch 1969: the eigenvalues of the Jacobi
# matrix of the orthogonal polynomials, the weights from the eigenvectors).
# Made once a session: every confint() of a mean or variance takes them.
gauss_rule <- function(law, k = 32L) {
  key <- paste(law, k)
  if (is.null(gauss_rules[[key]])) {
    i <- seq_len(k - 1L)
    diagonal <- if (law == "hermite") rep(0, k) else 2 * seq_len(k) - 1
    off <- if (law == "hermite") sqrt(i) else i
    j <- diag(diagonal)
    j[cbind(i, i + 1L)] <- off
    j[cbind(i + 1L, i)] <- off
    e <- eigen(j, symmetric = TRUE)
    gauss_rules[[key]] <- list(nodes = e$values, weights = e$vectors[1, ]^2)
  }
  gauss_rules[[key]]
}
gauss_rules <- new.env(parent = emptyenv())

#' @rdname dp_release
#' @export
coef.dp_release <- function(object, ...) {
  check_release_dots(match.call(expand.dots = FALSE)$..., "coef()")
  object$estimate
}

#' @rdname dp_release
#' @export
as.double.dp_release <- function(x, ...) unname(as.double(x$estimate))

#' @rdname dp_release
#' @export
format.dp_release <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  p <- x$privacy
  lim <- confint.dp_release(x, level = x$level)
  pct <- format(100 * x$level, digits = 3)
  cells <- cbind(estimate = format(x$estimate, digits = digits),
                 accuracy = paste0("+/- ", format(x$accuracy, digits = 2)),
                 interval = ifelse(is.na(lim[, 1]), "not given",
                                   paste0("[", format(lim[, 1], digits = digits), ", ",
                                          format(lim[, 2], digits = digits), "]")))
  rows <- paste(format(c("", names(x$estimate))), format(c("estimate", cells[, 1])),
                format(c("noise only", cells[, 2])), format(c(paste0(pct, "% interval"), cells[, 3])))
  privacy <- sprintf("epsilon = %s, delta = %s, %s neighbours, %s noise", format(p$epsilon), format(p$delta),
                     c(add_remove = "add/remove", replace_one = "replace-one")[[p$neighbours]], if (p$secure) "secure" else "seeded (not for release)")
  c(sprintf("Differentially private %s", x$statistic), "", rows, "",
    sprintf("Mechanism: %s", x$mechanism), sprintf("Privacy: %s", privacy),
    if (!is.null(x$bounds)) sprintf("Bounds: [%s, %s]", format(x$bounds[1]), format(x$bounds[2])),
    x$note)
}

#' @rdname dp_release
#' @export
print.dp_release <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  writeLines(format.dp_release(x, digits = digits))
  invisible(x)
}

#' @rdname dp_release
#' @method tidy dp_release
tidy.dp_release <- function(x, conf.int = FALSE, conf.level = 0.95, ...) {
  check_release_dots(match.call(expand.dots = FALSE)$..., "tidy()")
  check_flag(conf.int, "conf.int")
  out <- data.frame(term = names(x$estimate), estimate = unname(x$estimate), std.error = unname(x$std.error),
                    accuracy = unname(x$accuracy), statistic = x$statistic, stringsAsFactors = FALSE)
  if (conf.int) {
    lim <- confint.dp_release(x, level = conf.level)
    out$conf.low <- unname(lim[, 1])
    out$conf.high <- unname(lim[, 2])
  }
  out
}

check_release_dots <- function(dots, method) {
  if (!length(dots)) return(invisible())
  given <- names(dots)
  what <- if (is.null(given) || !nzchar(given[[1L]])) "an unnamed argument" else sprintf("`%s`", given[[1L]])
  stop(sprintf("%s is not an argument of %s for a dp_release", what, method), call. = FALSE)
}

register_release_tidiers <- function() {
  register_s3_method("generics", "tidy", "dp_release", tidy.dp_release)
}

# The public settings of every statistic, checked once: the budget, the
# neighbour relation, the level, the randomness and the groups.  With `by`
# under replace-one a row can leave one group for another (or change within
# one), so each group is released as under add/remove with twice the
# sensitivity: `scale` is that factor.
stats_settings <- function(epsilon, delta, neighbours, level, secure, by, n) {
  check_stat_budget(epsilon, delta)
  neighbours <- check_choice(neighbours, "neighbours", c("add_remove", "replace_one"))
  check_number(level, "level", "a single number in (0, 1)", function(v) v > 0 && v < 1)
  check_flag(secure, "secure")
  if (!is.null(by) && (!is.factor(by) || length(by) != n)) {
    arg_error("by", sprintf("NULL or a factor of length %s with its levels declared", format(n)), by,
              what = shape_of(by))
  }
  groups <- if (is.null(by)) NULL else levels(by)
  if (!is.null(by) && !length(groups)) arg_error("by", "a factor with at least one declared level", by, shape_of(by))
  list(epsilon = epsilon, delta = delta, neighbours = neighbours, level = level, secure = secure,
       groups = groups, public_n = neighbours == "replace_one" && is.null(by),
       scale = if (neighbours == "replace_one" && !is.null(by)) 2 else 1,
       z = if (delta > 0) cdp_multiplier(epsilon, delta) else NA_real_)
}

check_stat_budget <- function(epsilon, delta) {
  check_number(epsilon, "epsilon", "a single number in [2^-30, 2^30]", function(v) v >= 2^-30 && v <= 2^30)
  check_number(delta, "delta", "a single number in [0, 1)", function(v) v >= 0 && v < 1)
}

# A statistic's charge to `ledger`, from its public settings, before its
# data are read: the whole release is pure epsilon-DP for Laplace noise and
# the exponential mechanism (`pure`), and one Gaussian release of the
# multiplier its shares add up to otherwise.  A statistic's sensitivities
# are for its own relation, which must be the ledger's; left out, it is the
# ledger's.  `declare`: the plan_release() arguments that declare it in a
# planned ledger.  Returns the relation.
stats_charge <- function(ledger, label, epsilon, delta, neighbours, given, pure = FALSE) {
  if (is.null(ledger)) return(neighbours)
  check_ledger(ledger)
  check_stat_budget(epsilon, delta)
  neighbours <- if (given) check_choice(neighbours, "neighbours", c("add_remove", "replace_one"))
                else ledger_neighbours(ledger)
  num <- function(v) format(v, digits = 15)
  release <- if (pure || delta == 0) {
    list(label = label, mechanism = "pure", epsilon = epsilon, declare = sprintf("\"pure\", epsilon = %s", num(epsilon)))
  } else {
    list(label = label, mechanism = "gaussian", noise_multiplier = cdp_multiplier(epsilon, delta),
         declare = sprintf("\"gaussian\", epsilon = %s, delta = %s", num(epsilon), num(delta)))
  }
  charge_ledger(ledger, c(release, list(neighbours = neighbours, own_sensitivity = TRUE)))
  neighbours
}

check_stat_bounds <- function(bounds) {
  if (!is_plain_numeric(bounds) || length(bounds) != 2L || !all(is.finite(bounds)) || !(bounds[1] < bounds[2])) {
    arg_error("bounds", "two finite numbers, lower < upper", bounds)
  }
  as.double(bounds)
}

# Data: plain numbers (logical NA allowed); character and factors are refused
# by their type, never by their values.
check_data <- function(x, name = "x") {
  if (!(is_plain_numeric(x) || (is.logical(x) && !is.object(x))) || !is.null(dim(x))) {
    arg_error(name, "a numeric vector", x, what = shape_of(x))
  }
}

# The values used, clamped into the bounds, split by group.  The rule for
# NA (and NaN): dropped, as a row left out, except under replace-one without
# groups, where n = length(x) is public and a missing value counts as the
# midpoint of the bounds.  Neither rule reads anything but the row itself.
#
# The passes that change nothing are skipped (no NA, nothing outside the
# bounds): the time taken is not hidden, as for the mechanisms.
read_values <- function(x, bounds, settings, by) {
  x <- as.double(x)
  gaps <- anyNA(x)
  if (gaps) {
    missing <- is.na(x)
    if (settings$public_n) x[missing] <- (bounds[1] + bounds[2]) / 2
  }
  # min() and max() copy nothing, unlike range()
  r <- if (length(x)) suppressWarnings(c(min(x, na.rm = TRUE), max(x, na.rm = TRUE))) else bounds
  if (r[1] < bounds[1] || r[2] > bounds[2]) x <- pmin(pmax(x, bounds[1]), bounds[2])
  if (is.null(by)) return(list(all = if (gaps && !settings$public_n) x[!missing] else x))
  keep <- !is.na(by)
  if (gaps) keep <- keep & !missing
  split(x[keep], by[keep])
}

# The noise: discrete Laplace for delta = 0, discrete Gaussian otherwise, on
# `share` of the budget (of epsilon for Laplace, of rho for the Gaussian,
# both of which add up under composition).  `sensitivity` is L1 for Laplace,
# L2 for the Gaussian.  Returns the noisy values and the noise's standard
# deviation per value.
stat_noise <- function(values, sensitivity, share, settings) {
  sensitivity <- sensitivity * settings$scale
  draw <- function() {
    if (settings$delta == 0) {
      laplace_mechanism(values, sensitivity, settings$epsilon * share)
    } else {
      gaussian_mechanism(values, sensitivity, noise_multiplier = settings$z / sqrt(share))
    }
  }
  out <- if (settings$secure) draw() else with_byte_source(seeded_bytes, draw())
  list(value = out, sd = noise_sd(sensitivity, share, settings))
}

# The standard deviation of the noise stat_noise() adds (the grid's own
# share, below 2^-20 of it, left out).
noise_sd <- function(sensitivity, share, settings) {
  if (settings$delta == 0) sqrt(2) * sensitivity / (settings$epsilon * share) else sensitivity * settings$z / sqrt(share)
}

# Bytes from R's generator, for simulations that set.seed() must reproduce:
# the same exact samplers, fed predictable bytes.
seeded_bytes <- function(n) as.raw(sample.int(256L, n, replace = TRUE) - 1L)

mechanism_name <- function(settings, what) {
  sprintf("%s %s", if (settings$delta == 0) "discrete Laplace" else "discrete Gaussian", what)
}

# The noise-only half-width at `level` of one Laplace or Gaussian value of
# standard deviation sd: exact for a single value; for a statistic that
# combines several, the normal approximation of their sum.
noise_halfwidth <- function(sd, level, settings, single = TRUE) {
  if (settings$delta == 0 && single) sd / sqrt(2) * log(1 / (1 - level)) else stats::qnorm((1 + level) / 2) * sd
}
